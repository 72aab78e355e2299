// Every admin command against its frame written byte by byte from the documented layouts:
// encoding gives exactly these bytes, decoding them gives the same command back, and any cut
// short body is refused.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "AdminTestSupport.h"
#include "admincommand/AdminCmdDeleteFiles.h"
#include "admincommand/AdminCmdModifyFileStatus.h"
#include "admincommand/AdminCmdModifyResp.h"
#include "admincommand/AdminCmdPubDelFile.h"
#include "admincommand/AdminCmdQueryFileList.h"
#include "admincommand/AdminCmdQueryListResp.h"
#include "admincommand/AdminCmdReportPartFile.h"
#include "admincommand/AdminCmdReportPartFileResp.h"
#include "admincommand/AdminCmdRequestStorageFile.h"
#include "admincommand/AdminCmdSendSeedFileList.h"
#include "admincommand/AdminCmdSendStorageFile.h"
#include "admincommand/AdminCmdStorageDelFile.h"
#include "admincommand/AdminCmdStorageFileResp.h"
#include "admincommand/AdminCmdTransferFileRsp.h"
#include "admincommand/AdminCommandFactory.h"

using namespace tarn;
using namespace tarn::test;

namespace {

// Every case's header carries this time as "04030201", little-endian; the encode test stamps it
// with set_time and the decode test expects time() to return it.
constexpr uint32_t kTime = 0x01020304;
// The eight distinct bytes make the byte order visible: the frames expect "0807060504030201",
// least significant byte first.
constexpr uint64_t kSize = 0x0102030405060708ULL;  // 72623859790382856
// The text describe() is expected to print for an id whose bytes are all 0xC1.
const std::string kC1 = repeat("C1", 20);
const std::string kC2 = repeat("C2", 20);
// The same for ids filled with 0x61, used for the gcid fields.
const std::string k61 = repeat("61", 20);

// version 10, the magic, time 0x01020304, then the body length.
std::string header(const std::string& body_length_hex, const std::string& magic = "E5D9274C") {
    // Builds the 16-byte header as hex: u32 version, u32 magic, u32 time and u32 body length, each
    // little-endian. The body length counts the two type id bytes. For QUERYLIST, "2A000000" is 42
    // body bytes.
    return "0A000000 " + magic + " 04030201 " + body_length_hex + " ";
}

// Sets every id byte to v, so that the id's encoded bytes and its described text are a single
// repeated pair.
void fill(uint8_t* id, uint8_t v) {
    for (uint32_t i = 0; i < kAdminIdLength; ++i)
        id[i] = v;
}

// One command per entry. name is what name() must return, make builds a fresh command with set
// fields, frame is the whole expected frame as spaced hex including the header, and description is
// the expected describe() text.
struct Case {
    const char* name;
    std::function<AdminCommandPtr()> make;
    std::string frame;
    std::string description;
    // Body lengths (type id included) shorter than the whole that still decode: the optional
    // tails.
    std::set<size_t> complete_prefixes;
};

// Rebuilt on each call, so each test gets its own list; make is called once per use and never
// shares a command between tests.
std::vector<Case> cases() {
    return {
        {"QUERYLIST",
         [] {
             auto c = std::make_unique<AdminCmdQueryFileList>();
             // Encoded as the single byte "03" right after the type id 6500 (101).
             c->m_by_what = 3;
             fill(c->m_cid, 0xC1);
             c->m_filesize = kSize;
             c->m_filepath = "a/b";
             return AdminCommandPtr(std::move(c));
         },
         header("2A000000") + "6500 03" + id_field("C1") + "0807060504030201 03000000 612F62",
         "[QUERYLIST, m_by_what=3, m_cid=" + kC1 + ", filesize=72623859790382856, filepath=a/b]",
         {35}},
        {"QUERYLIST_RESP",
         [] {
             auto c = std::make_unique<AdminCmdQueryListResp>();
             AdminQueryListItem seed;
             fill(seed.cid, 0xC1);
             seed.filesize = 1000;
             // kSeed goes out as the status byte 01, and kUnknown below as 03.
             seed.status = AdminQueryListItem::kSeed;
             seed.uploaded = 5000;
             seed.address = "http://h/x";
             AdminQueryListItem unknown;
             fill(unknown.cid, 0xC2);
             unknown.filesize = 7;
             unknown.status = AdminQueryListItem::kUnknown;
             c->m_items = {seed, unknown};
             return AdminCommandPtr(std::move(c));
         },
         // Each item length counts exactly the bytes after it: 45 + the address.
         header("76000000") + "6600 00000000 02000000 " + "37000000 " + id_field("C1") +
             "E803000000000000 01 8813000000000000 0A000000 687474703A2F2F682F78 " + "2D000000 " +
             id_field("C2") + "0700000000000000 03 0000000000000000 00000000",
         "[QUERYLIST_RESP, result=0, items=2]",
         {}},
        {"MODIFYSTATUS",
         [] {
             auto c = std::make_unique<AdminCmdModifyFileStatus>();
             fill(c->m_cid, 0xC1);
             c->m_filesize = kSize;
             c->m_start_time = 100;
             c->m_stop_time = 200;
             c->m_priority = 2;
             c->m_min_delivery_speed = 300;
             c->m_type = 5;
             return AdminCommandPtr(std::move(c));
         },
         header("30000000") + "6700" + id_field("C1") +
             "0807060504030201 64000000 C8000000 02 2C010000 05",
         "[MODIFYSTATUS, m_cid=" + kC1 +
             ", filesize=72623859790382856, m_start_time=100, m_stop_time=200, m_priority=2, "
             "m_min_delivery_speed=300, m_type=5]",
         // After the stop time, and after the minimum speed.
         {42, 47}},
        {"MODIFYSTATUS_RESP",
         [] { return AdminCommandPtr(new AdminCmdModifyResp("MODIFYSTATUS_RESP", 104, 1)); },
         header("06000000") + "6800 01000000",
         "[MODIFYSTATUS_RESP, result=1]",
         {}},
        {"DELFILES",
         [] {
             auto c = std::make_unique<AdminCmdDeleteFiles>();
             // Written as a u16, "0700", not as a u32.
             c->m_del_source = 7;
             AdminDelFileEntry a;
             fill(a.cid, 0xC1);
             a.filesize = 1000;
             a.filepath = "a.b";
             // b keeps an empty path. Its entry length is 0x24 = 36, while a's is 0x27 = 39, 3
             // more for "a.b".
             AdminDelFileEntry b;
             fill(b.cid, 0xC2);
             b.filesize = 7;
             c->m_files = {a, b};
             return AdminCommandPtr(std::move(c));
         },
         header("5B000000", "A5D9743B") + "D500 0700 02000000 " + "27000000 " + id_field("C1") +
             "E803000000000000 03000000 612E62 " + "24000000 " + id_field("C2") +
             "0700000000000000 00000000",
         "[DELFILES, m_del_source=7, m_files_num=2]",
         {}},
        {"DELETEFILES_RESP",
         [] { return AdminCommandPtr(new AdminCmdModifyResp("DELETEFILES_RESP", 214, 0)); },
         header("06000000") + "D600 00000000",
         "[DELETEFILES_RESP, result=0]",
         {}},
        {"ReportPartFile",
         [] {
             auto c = std::make_unique<AdminCmdReportPartFile>();
             c->m_stat = 1;
             c->m_filepath = "/p.td";
             c->m_filesize = 1000;
             fill(c->m_cid, 0xC1);
             fill(c->m_gcid, 0x61);
             // Encoded as the single byte 0x64. Describe reports m_block_num=2 from the two
             // ranges.
             c->m_down_ratio = 100;
             // Traced against the frame. {0, 262144} is written as widths 0x44, a 4-byte position
             // 0 and a 4-byte length 0x40000. The position 2^32 does not fit in 4 bytes, so the
             // second range uses widths 0x48: an 8-byte position, then the 4-byte length 5.
             c->m_ranges = {{0, 262144}, {1ULL << 32, 5}};
             return AdminCommandPtr(std::move(c));
         },
         // Ranges: widths byte (length width high nibble, position width low), then the values.
         header("5F000000") + "D700 01 05000000 2F702E7464 E803000000000000" + id_field("C1") +
             id_field("61") + "64 02000000 44 00000000 00000400 48 0000000001000000 05000000",
         "[AdminCmdReportPartFile, m_down_ratio=100, m_block_num=2, m_stat=1, "
         "m_filepath=/p.td, m_filesize=1000]",
         {}},
        {"ReportPartFileResp",
         [] { return AdminCommandPtr(new AdminCmdReportPartFileResp(2)); },
         header("06000000") + "D800 02000000",
         "[ReportPartFileResp, result=2]",
         {}},
        {"AdminCmdRequestStorageFile",
         [] {
             auto c = std::make_unique<AdminCmdRequestStorageFile>();
             fill(c->m_gcid, 0x61);
             c->m_filesize = 1000;
             c->m_filepath = "x";
             // 8000 = 0x1F40, written as "401F0000".
             c->m_src_port = 8000;
             return AdminCommandPtr(std::move(c));
         },
         header("2B000000") + "DD00" + id_field("61") + "E803000000000000 01000000 78 401F0000",
         "[AdminCmdRequestStorageFile, m_gcid=" + k61 +
             ", filesize=1000, filepath=x, m_src_port=8000]",
         {}},
        {"AdminCmdSendStorageFile",
         [] {
             auto c = std::make_unique<AdminCmdSendStorageFile>();
             fill(c->m_gcid, 0x61);
             fill(c->m_cid, 0xC1);
             c->m_filesize = 1000;
             c->m_filepath = "x";
             c->m_result = 1;
             return AdminCommandPtr(std::move(c));
         },
         header("43000000") + "DE00" + id_field("61") + id_field("C1") +
             "E803000000000000 01000000 78 01000000",
         "[AdminCmdSendStorageFile, m_gcid=" + k61 + ", m_cid=" + kC1 +
             ", filesize=1000, filepath=x, result=1]",
         {}},
        {"AdminCmdSendSeedFileList",
         [] {
             auto c = std::make_unique<AdminCmdSendSeedFileList>();
             AdminSeedListEntry e;
             fill(e.gcid, 0x61);
             fill(e.cid, 0xC1);
             e.filesize = 1000;
             // One entry. Its length field is 0x38 = 56 and the count before it is 1.
             c->m_entries = {e};
             return AdminCommandPtr(std::move(c));
         },
         header("42000000") + "DF00 01000000 38000000" + id_field("61") + id_field("C1") +
             "E803000000000000",
         "[AdminCmdSendSeedFileList]",
         {}},
        {"AdminCmdPubDelFile",
         [] {
             auto c = std::make_unique<AdminCmdPubDelFile>();
             fill(c->m_gcid, 0x61);
             fill(c->m_cid, 0xC1);
             c->m_filesize = 1000;
             c->m_filepath = "x";
             return AdminCommandPtr(std::move(c));
         },
         header("3F000000") + "E000" + id_field("61") + id_field("C1") +
             "E803000000000000 01000000 78",
         "[AdminCmdPubDelFile, m_gcid=" + k61 + ", m_cid=" + kC1 + ", filesize=1000, filepath=x]",
         {}},
        {"AdminCmdStorageDelFile",
         [] {
             auto c = std::make_unique<AdminCmdStorageDelFile>();
             fill(c->m_gcid, 0x61);
             fill(c->m_cid, 0xC1);
             c->m_filesize = 1000;
             return AdminCommandPtr(std::move(c));
         },
         header("3A000000") + "E100" + id_field("61") + id_field("C1") + "E803000000000000",
         "[AdminCmdStorageDelFile, m_gcid=" + k61 + ", m_cid=" + kC1 + ", filesize=1000]",
         {}},
        {"AdminCmdStorageFileResp",
         [] { return AdminCommandPtr(new AdminCmdStorageFileResp(0)); },
         header("06000000") + "E600 00000000",
         "[AdminCmdRequestStorageFileResp, m_result=0]",
         {}},
        {"AdminCmdTransferFileRsp",
         [] {
             auto c = std::make_unique<AdminCmdTransferFileRsp>();
             // Type id 0x019A = 410, with m_status as a u32 "02000000".
             c->m_status = 2;
             return AdminCommandPtr(std::move(c));
         },
         header("06000000") + "9A01 02000000",
         "[AdminCmdTransferFileRsp: m_status=2]",
         {}},
    };
}

// Hands the factory the header and the body as separate pointers, the same split a receiver makes.
// The body length is passed as int32_t.
AdminCommandPtr decode_frame(const Bytes& frame, size_t body_length) {
    // Any cases() frame has a body length well within int32_t, so the cast keeps its value.
    return AdminCommandFactory::decode_command(frame.data(), kAdminHeaderLength,
                                               frame.data() + kAdminHeaderLength,
                                               static_cast<int32_t>(body_length));
}

}  // namespace

// encoded_length must equal the layout size exactly, and encode must write exactly that many
// bytes.
TEST(AdminCommandWire, EveryCommandEncodesToItsLayout) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const Bytes expected = from_hex(c.frame);
        AdminCommandPtr command = c.make();
        command->set_time(kTime);
        EXPECT_EQ(command->name(), c.name);
        ASSERT_EQ(command->encoded_length(), expected.size());
        // The 8 spare bytes, filled with 0xEE, let encode write too much without overflowing.
        // After the resize to the returned length, any extra or missing byte fails the comparison.
        Bytes out(expected.size() + 8, 0xEE);
        uint32_t length = static_cast<uint32_t>(out.size());
        // encode takes the room available in length and sets it to the number of bytes written.
        ASSERT_TRUE(command->encode(out.data(), length));
        out.resize(length);
        EXPECT_EQ(out, expected);
        EXPECT_EQ(command->describe(), c.description);

        // One byte of room too few is refused.
        length = static_cast<uint32_t>(expected.size() - 1);
        // With a single byte of room too few, encode refuses; with spare room it succeeds.
        EXPECT_FALSE(command->encode(out.data(), length));
    }
}

// Decoding a byte-for-byte frame must give a command equal in name, time, description and every
// encoded field.
TEST(AdminCommandWire, EveryLayoutDecodesToTheSameCommand) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const Bytes frame = from_hex(c.frame);
        // The whole body, so the optional tails are present too.
        AdminCommandPtr command = decode_frame(frame, frame.size() - kAdminHeaderLength);
        ASSERT_TRUE(command);
        EXPECT_EQ(command->name(), c.name);
        EXPECT_EQ(command->time(), kTime);
        EXPECT_EQ(command->describe(), c.description);
        // Encoding the decoded command again reproduces every field.
        Bytes out(frame.size());
        uint32_t length = static_cast<uint32_t>(out.size());
        ASSERT_TRUE(command->encode(out.data(), length));
        EXPECT_EQ(out, frame);
    }
}

// Under the sanitizers this also shows that no decoder reads past the body it was given: the
// body is copied into a buffer of exactly the cut length.
TEST(AdminCommandWire, BodiesCutShortAreRefused) {
    // Collects the log lines decoders write when they refuse a body, keeping them out of the test
    // output.
    AdminLogs logs;
    for (const Case& c : cases()) {
        const Bytes frame = from_hex(c.frame);
        const size_t whole = frame.size() - kAdminHeaderLength;
        // Cut lengths run from 1 to one short of the whole body; a body of length 0 is already
        // refused at the header.
        for (size_t cut = 1; cut < whole; ++cut) {
            SCOPED_TRACE(std::string(c.name) + " cut to " + std::to_string(cut));
            // A copy of just the cut bytes. Reading past the body therefore reads past this
            // buffer's end, rather than reaching the rest of the frame.
            Bytes body(frame.begin() + kAdminHeaderLength,
                       frame.begin() + kAdminHeaderLength + cut);
            AdminCommandPtr command = AdminCommandFactory::decode_command(
                frame.data(), kAdminHeaderLength, body.data(), static_cast<int32_t>(cut));
            // Only lengths listed in complete_prefixes decode. For QUERYLIST, 35 is 42 minus the
            // 4-byte path length and the 3 path bytes, so a body ending after the file size is
            // accepted. A cut of 36 leaves a partial path length and is refused.
            EXPECT_EQ(static_cast<bool>(command), c.complete_prefixes.count(cut) == 1);
        }
    }
}
