// Decoding rules beyond the plain layouts: optional tails, identifier length words, counts and
// the records that carry their own length word.
#include <gtest/gtest.h>

#include <string>

#include "AdminTestSupport.h"
#include "admincommand/AdminCmdDeleteFiles.h"
#include "admincommand/AdminCmdModifyFileStatus.h"
#include "admincommand/AdminCmdQueryFileList.h"
#include "admincommand/AdminCmdQueryListResp.h"
#include "admincommand/AdminCmdReportPartFile.h"
#include "admincommand/AdminCmdSendSeedFileList.h"
#include "admincommand/AdminCommandFactory.h"
#include "admincommand/AdminFrameHeader.h"

using namespace tarn;
using namespace tarn::test;

namespace {

// Wraps a body in a frame with the admin magic and the given version, then decodes header and body
// through the factory as a receiver would. The default version is 10; FactoryRefusals shows that
// 11 is refused.
AdminCommandPtr decode(const Bytes& body, uint32_t version = 10) {
    const Bytes frame = frame_of(body, kAdminMagic, version);
    return AdminCommandFactory::decode_command(frame.data(), kAdminHeaderLength,
                                               frame.data() + kAdminHeaderLength,
                                               static_cast<int32_t>(body.size()));
}

// Null when the decoded command is of another type.
template <typename T>
T* as(const AdminCommandPtr& command) {
    return dynamic_cast<T*>(command.get());
}

// QUERYLIST (101) up to the file size: a by-what byte, a CID with its length word, and a size of
// 1000. The optional path is left out. `cid_length` sets both the length word and the number of
// bytes, so a test can send a wrong one.
Wire query_list_head(uint32_t cid_length = 20) {
    return Wire().u16(101).u8(0).id(0xC1, cid_length).u64(1000);
}

// MODIFY_STATUS (103) without its optional tail: CID, size 1000, then two u32 words, the second of
// which decodes as the stop time (200). Priority, minimum speed and type may follow.
Wire modify_status_head() {
    return Wire().u16(103).id(0xC1).u64(1000).u32(100).u32(200);
}

// ReportPartFile (215) up to its last fixed byte; callers append the u32 block count and the
// blocks.
Wire report_part_file_head(uint32_t cid_length = 20, uint32_t gcid_length = 20) {
    return Wire()
        .u16(215)
        .u8(0)
        .str("/d/f.td")
        .u64(1000)
        .id(0xC1, cid_length)
        .id(0x61, gcid_length)
        .u8(50);
}

// A QUERYLIST_RESP item with `extra` unknown bytes after its fields, its length word covering
// them.
Wire& item(Wire& w, uint8_t cid, const std::string& address, size_t extra = 0) {
    // 45 = CID with its length word (24) + u64 (8) + u8 (1) + u64 (8) + the address's length word
    // (4). The CID byte is also written as the file size.
    w.u32(static_cast<uint32_t>(45 + address.size() + extra))
        .id(cid)
        .u64(cid)
        .u8(1)
        .u64(99)
        .str(address)
        .fill(extra, 0xEE);
    return w;
}

}  // namespace

// Each optional trailing field that is absent decodes to its zero or empty default instead of
// failing.
TEST(AdminCommandDecode, OptionalTailsDefaultToNothing) {
    auto query = decode(query_list_head().bytes());
    ASSERT_TRUE(query);
    EXPECT_EQ(as<AdminCmdQueryFileList>(query)->m_filepath, "");
    EXPECT_EQ(as<AdminCmdQueryFileList>(query)->m_filesize, 1000u);

    auto shortest = decode(modify_status_head().bytes());
    ASSERT_TRUE(shortest);
    auto* m = as<AdminCmdModifyFileStatus>(shortest);
    EXPECT_EQ(m->m_stop_time, 200u);
    EXPECT_EQ(m->m_priority, 0);
    EXPECT_EQ(m->m_min_delivery_speed, 0u);
    EXPECT_EQ(m->m_type, 0);

    // Priority and minimum speed are given but the type byte is not, and the type still defaults
    // to 0.
    auto no_type = decode(modify_status_head().u8(1).u32(64).bytes());
    ASSERT_TRUE(no_type);
    EXPECT_EQ(as<AdminCmdModifyFileStatus>(no_type)->m_min_delivery_speed, 64u);
    EXPECT_EQ(as<AdminCmdModifyFileStatus>(no_type)->m_type, 0);
}

TEST(AdminCommandDecode, PriorityOutOfRangeIsLoggedAndKept) {
    AdminLogs logs;
    // Priority 3 is out of range, yet it is only logged; decoding goes on and reads the type byte
    // after it.
    auto command = decode(modify_status_head().u8(3).u32(64).u8(1).bytes());
    ASSERT_TRUE(command);
    EXPECT_EQ(as<AdminCmdModifyFileStatus>(command)->m_priority, 3);
    EXPECT_EQ(as<AdminCmdModifyFileStatus>(command)->m_type, 1);
    EXPECT_TRUE(logs.contains("!! Invalid dist file priority: 3")) << logs.all();
}

// Each command refuses an identifier length word other than 20, logs its own message, and the
// factory adds a general failure line.
TEST(AdminCommandDecode, IdentifierLengthWordMustBeTwenty) {
    struct Case {
        const char* what;
        Bytes body;
        const char* message;
    } cases[] = {
        {"QUERYLIST cid 16", query_list_head(16).bytes(), "invalid CID length: 16"},
        {"ReportPartFile gcid 16", report_part_file_head(20, 16).u32(0).bytes(),
         "error gcid len: 16"},
        {"ReportPartFile cid 21", report_part_file_head(21, 20).u32(0).bytes(),
         "error cid len: 21"},
        {"AdminCmdStorageDelFile gcid 0", Wire().u16(225).id(0x61, 0).id(0xC1).u64(1).bytes(),
         "invalid GCID length: 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AdminLogs logs;
        EXPECT_FALSE(decode(c.body));
        EXPECT_TRUE(logs.contains(c.message)) << logs.all();
        EXPECT_TRUE(logs.contains("failed to decode parameters of admin command '")) << logs.all();
    }
}

TEST(AdminCommandDecode, ReportPartFileBlockCounts) {
    AdminLogs logs;
    // A count of zero is accepted, but it is still logged as unusual.
    auto none = decode(report_part_file_head().u32(0).bytes());
    ASSERT_TRUE(none);
    EXPECT_TRUE(as<AdminCmdReportPartFile>(none)->m_ranges.empty());
    EXPECT_TRUE(logs.contains("found 0 blocks in cmd 'ReportPartFile'!!"));

    // 4097 blocks of 9 bytes each (u8 + two u32) are all kept; the last position is 4096 * 16 =
    // 65536, and the count is logged.
    Wire many = report_part_file_head().u32(4097);
    for (int i = 0; i < 4097; ++i)
        many.u8(0x44).u32(i * 16).u32(16);
    auto warned = decode(many.bytes());
    ASSERT_TRUE(warned);
    EXPECT_EQ(as<AdminCmdReportPartFile>(warned)->m_ranges.size(), 4097u);
    EXPECT_EQ(as<AdminCmdReportPartFile>(warned)->m_ranges.back().position, 4096u * 16);
    EXPECT_TRUE(logs.contains("found 4097 blocks in cmd 'ReportPartFile'!!"));

    // A count of 65537 with only one block's bytes after it is refused, and the count still
    // appears in the log.
    EXPECT_FALSE(decode(report_part_file_head().u32(65537).fill(9, 0x44).bytes()));
    EXPECT_TRUE(logs.contains("found 65537 blocks in cmd 'ReportPartFile'!!"));
}

TEST(AdminCommandDecode, DeleteFilesCountAndPathLimits) {
    auto entry = [](Wire& w, const std::string& path) -> Wire& {
        return w.u32(static_cast<uint32_t>(36 + path.size())).id(0xC1).u64(5).str(path);
    };
    AdminLogs logs;
    // DELETEFILES (213) with a file count of 0 is refused.
    EXPECT_FALSE(decode(Wire().u16(213).u16(1).u32(0).bytes()));
    EXPECT_TRUE(logs.contains("invalid file number: 0"));

    Wire fits = Wire().u16(213).u16(1).u32(1);
    // A 511-byte path is accepted and a 512-byte path is refused, so 511 is the largest length
    // taken.
    auto ok = decode(entry(fits, std::string(511, 'p')).bytes());
    ASSERT_TRUE(ok);
    EXPECT_EQ(as<AdminCmdDeleteFiles>(ok)->m_files.at(0).filepath.size(), 511u);

    Wire too_long = Wire().u16(213).u16(1).u32(1);
    EXPECT_FALSE(decode(entry(too_long, std::string(512, 'p')).bytes()));
}

TEST(AdminCommandDecode, TransferStatusAboveTwoIsRefused) {
    AdminLogs logs;
    // Type 410 takes status values up to 2; a status of 3 fails the whole decode.
    EXPECT_TRUE(decode(Wire().u16(410).u32(2).bytes()));
    EXPECT_FALSE(decode(Wire().u16(410).u32(3).bytes()));
    EXPECT_TRUE(logs.contains("invalid m_status : 3"));
}

TEST(AdminCommandDecode, SeedListEntryWithBadIdentifierIsLeftOut) {
    AdminLogs logs;
    // Three entries: the first has a 16-byte GCID and a length word of 52 (20 + 24 + 8). The
    // second is whole. The third spans its full 56 bytes but its CID length word is 21. Only the
    // second entry is kept, and the command itself still decodes.
    const Bytes body = Wire()
                           .u16(223)
                           .u32(3)
                           .u32(52)  // a 16-byte GCID: the entry is 4 bytes shorter
                           .id(0x61, 16)
                           .id(0xC1)
                           .u64(1)
                           .u32(56)
                           .id(0x62)
                           .id(0xC2)
                           .u64(2)
                           .u32(56)  // a CID length word of 21 inside a whole entry
                           .id(0x63)
                           .u32(21)
                           .fill(28, 0xC3)
                           .bytes();
    auto command = decode(body);
    ASSERT_TRUE(command) << logs.all();
    auto* list = as<AdminCmdSendSeedFileList>(command);
    ASSERT_EQ(list->m_entries.size(), 1u);
    EXPECT_EQ(list->m_entries[0].gcid[0], 0x62);
    EXPECT_EQ(list->m_entries[0].filesize, 2u);
    EXPECT_TRUE(logs.contains("invalid GCID length: 16"));
}

// The item length word counts exactly the bytes after it; readers trust it, skip what they do
// not know, and refuse an item that would reach past the body or cannot hold its fields.
TEST(AdminCommandDecode, QueryListItemLengthIsTrusted) {
    // QUERYLIST_RESP (102): a u32 of 0, then an item count of 2. The first item carries 7 unknown
    // trailing bytes that the reader must skip by its length word for the second item to parse.
    Wire extended = Wire().u16(102).u32(0).u32(2);
    item(extended, 0xC1, "http://a/1", 7);
    item(extended, 0xC2, "http://a/2");
    auto command = decode(extended.bytes());
    ASSERT_TRUE(command);
    auto* resp = as<AdminCmdQueryListResp>(command);
    ASSERT_EQ(resp->m_items.size(), 2u);
    EXPECT_EQ(resp->m_items[0].address, "http://a/1");
    EXPECT_EQ(resp->m_items[1].cid[0], 0xC2);
    EXPECT_EQ(resp->m_items[1].filesize, 0xC2u);
    EXPECT_EQ(resp->m_items[1].address, "http://a/2");

    AdminLogs logs;
    // Length word one past the body.
    Wire past = Wire().u16(102).u32(0).u32(1);
    // The fields take exactly 45 bytes and the body ends there, so a length word of 46 reaches one
    // byte past the body.
    past.u32(46).id(0xC1).u64(1).u8(1).u64(2).u32(0);
    // Length word too short for the fields it must hold.
    Wire short_item = Wire().u16(102).u32(0).u32(1);
    // A length word of 44 is one byte too short for the fields the item must hold.
    short_item.u32(44).id(0xC1).u64(1).u8(1).u64(2).u32(0);
    // An address running past its item, though not past the body.
    Wire address_past = Wire().u16(102).u32(0).u32(2);
    // The address claims 4 bytes, but a length word of 45 leaves none for it. The next item's
    // bytes follow in the body, so only the item's own bound stops the read.
    address_past.u32(45).id(0xC1).u64(1).u8(1).u64(2).u32(4);
    item(address_past, 0xC2, "abcd");
    // Fewer items than counted.
    Wire missing = Wire().u16(102).u32(0).u32(2);
    // The count says 2, but only one item follows.
    item(missing, 0xC1, "");
    for (const Wire* w : {&past, &short_item, &address_past, &missing}) {
        SCOPED_TRACE(w->size());
        EXPECT_FALSE(decode(w->bytes()));
    }
    // At least one of the four refusals is logged as running past the body.
    EXPECT_TRUE(logs.contains("runs past the body")) << logs.all();
}

TEST(AdminCommandDecode, FactoryRefusals) {
    AdminLogs logs;
    EXPECT_FALSE(decode(Wire().u16(999).u32(0).bytes()));
    EXPECT_TRUE(logs.contains("unexpected cmd typeid: 999"));
    EXPECT_TRUE(logs.contains("can not create admin command by typeid"));

    // Header version 11 is refused before the body is looked at.
    EXPECT_FALSE(decode(Wire().u16(104).u32(0).bytes(), 11));
    EXPECT_TRUE(logs.contains("invalid admin protocol version: 11"));

    const Bytes frame = frame_of(Wire().u16(104).u32(0).bytes());
    const uint8_t* body = frame.data() + kAdminHeaderLength;
    // Null header, null body, zero body length and zero header length are all refused.
    EXPECT_FALSE(AdminCommandFactory::decode_command(nullptr, 16, body, 6));
    EXPECT_FALSE(AdminCommandFactory::decode_command(frame.data(), 16, nullptr, 6));
    EXPECT_FALSE(AdminCommandFactory::decode_command(frame.data(), 16, body, 0));
    EXPECT_FALSE(AdminCommandFactory::decode_command(frame.data(), 0, body, 6));
    // One byte cannot hold the type id.
    EXPECT_FALSE(AdminCommandFactory::decode_command(frame.data(), 16, body, 1));
    // Six bytes, the u16 type 104 plus a u32, make a command that decodes.
    EXPECT_TRUE(AdminCommandFactory::decode_command(frame.data(), 16, body, 6));
}

// parse only reads the fields; check applies the version, magic and body-length rules against the
// limit it is given. The request limit accepts 16384 and refuses 16385; the response limit accepts
// 49151 and refuses 49152; length 0 is refused; the delete-files magic is accepted along with the
// admin magic.
TEST(AdminFrameHeader, ChecksVersionMagicAndBodyLength) {
    using Check = AdminFrameHeader::Check;
    struct Case {
        uint32_t version, magic, body_length, limit;
        Check expected;
    } cases[] = {
        {10, kAdminMagic, 1, kAdminMaxRequestBodyLength, Check::ok},
        {10, kAdminDelFilesMagic, 16384, kAdminMaxRequestBodyLength, Check::ok},
        {10, kAdminMagic, 0, kAdminMaxRequestBodyLength, Check::bad_body_length},
        {10, kAdminMagic, 16385, kAdminMaxRequestBodyLength, Check::bad_body_length},
        {10, kAdminMagic, 49151, kAdminMaxResponseBodyLength, Check::ok},
        {10, kAdminMagic, 49152, kAdminMaxResponseBodyLength, Check::bad_body_length},
        {11, kAdminMagic, 6, kAdminMaxRequestBodyLength, Check::bad_version},
        {10, 0x4C27D9E6u, 6, kAdminMaxRequestBodyLength, Check::bad_magic},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + "/" + std::to_string(c.magic) + "/" +
                     std::to_string(c.body_length));
        const Bytes bytes = Wire().u32(c.version).u32(c.magic).u32(7).u32(c.body_length).bytes();
        AdminFrameHeader header;
        // parse succeeds even for bad values, and check reports them afterwards.
        ASSERT_TRUE(header.parse(bytes.data(), static_cast<uint32_t>(bytes.size())));
        EXPECT_EQ(header.time, 7u);
        EXPECT_EQ(header.check(c.limit), c.expected);
    }
    AdminFrameHeader header;
    // Twelve bytes cannot hold the four header words, so parse itself fails.
    EXPECT_FALSE(header.parse(Wire().u32(10).u32(kAdminMagic).u32(0).bytes().data(), 12));
}
