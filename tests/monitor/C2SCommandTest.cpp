// The monitor commands against their documented layouts: a u32 body length, a u16 type id, the
// fields, all little-endian.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "monitorcommand/C2SCommandFactory.h"
#include "monitorcommand/GetScanRate.h"
#include "monitorcommand/GetScanRateResp.h"
#include "monitorcommand/ScanDir.h"
#include "monitorcommand/ScanDirResp.h"
#include "support/LogCapture.h"
#include "support/WireHelpers.h"

using namespace tarn;
using tarn::test::Bytes;
using tarn::test::from_hex;

namespace {

// Each field holds its own value, so swapped fields show up on the wire: 400 = 0x190 encodes as
// 90010000, and 120 = 0x78 as 78000000.
ScanStatRecord busy_record() {
    ScanStatRecord r;
    r.stat = 2;
    r.scan_num = 8;
    r.scan_index = 3;
    r.scan_file = "/f/a.rm";
    r.scan_block_num = 400;
    r.scan_block_index = 120;
    return r;
}

// The buffer is sized exactly by encoded_length; `length` is passed in and out, and it must come
// back equal to the buffer size.
Bytes encode(const C2SCommand& command) {
    Bytes out(command.encoded_length());
    uint32_t length = static_cast<uint32_t>(out.size());
    EXPECT_TRUE(command.encode(out.data(), length)) << command.name();
    EXPECT_EQ(length, out.size()) << command.name();
    return out;
}

// The 4-byte length word is skipped, so the factory sees the body from the type id onward, with a
// size of the frame size minus 4.
C2SCommandPtr decode_frame(const Bytes& frame) {
    return C2SCommandFactory::decode_command(frame.data() + 4,
                                             static_cast<int32_t>(frame.size()) - 4);
}

}  // namespace

TEST(C2SCommand, EveryCommandMatchesItsLayout) {
    // The leading word counts the bytes after it: "/a" gives 2 type + 4 length + 2 text = 8, the
    // idle record gives 24 = 0x18, and the busy one adds 7 name bytes for 31 = 0x1F.
    struct Case {
        std::function<C2SCommandPtr()> make;
        const char* wire;
        const char* description;
    } cases[] = {
        {[] { return std::make_unique<ScanDir>("/a"); }, "08000000 7B00 02000000 '/a'",
         "[SCAN_DIR:, m_cmdtype=123, m_dir=/a"},
        {[] { return std::make_unique<ScanDir>(""); }, "06000000 7B00 00000000",
         "[SCAN_DIR:, m_cmdtype=123, m_dir="},
        {[] { return std::make_unique<ScanDirResp>(0); }, "04000000 7C00 0000",
         "[ScanDirResp:, m_cmdtype=124, m_result=0"},
        {[] { return std::make_unique<ScanDirResp>(0x0102); }, "04000000 7C00 0201",
         "[ScanDirResp:, m_cmdtype=124, m_result=258"},
        {[] { return std::make_unique<GetScanRate>(); }, "02000000 7D00", ", m_cmdtype=125"},
        // An idle updater: 0, -1, -1, no file, -1, -1.
        {[] { return std::make_unique<GetScanRateResp>(ScanStatRecord()); },
         "18000000 7E00 0000 FFFFFFFF FFFFFFFF 00000000 FFFFFFFF FFFFFFFF",
         ", m_cmdtype=126, m_stat=0, m_stat=-1, m_stat=-1, m_stat=, m_stat=-1, m_stat=-1"},
        {[] { return std::make_unique<GetScanRateResp>(busy_record()); },
         "1F000000 7E00 0200 08000000 03000000 07000000 '/f/a.rm' 90010000 78000000",
         ", m_cmdtype=126, m_stat=2, m_stat=8, m_stat=3, m_stat=/f/a.rm, m_stat=400, "
         "m_stat=120"},
    };
    for (const Case& c : cases) {
        const C2SCommandPtr command = c.make();
        const Bytes wire = from_hex(c.wire);
        SCOPED_TRACE(c.description);
        // encoded_length includes the 4-byte length word, since the expected wire bytes start with
        // it.
        EXPECT_EQ(command->encoded_length(), wire.size());
        EXPECT_EQ(encode(*command), wire);
        EXPECT_EQ(command->describe(), c.description);

        // Decoding the literal gives back the same fields: its text and its encoding agree.
        const C2SCommandPtr decoded = decode_frame(wire);
        // ASSERT ends the test on a null result, so the dereferences below never touch a null
        // pointer.
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->type_id(), command->type_id());
        EXPECT_EQ(decoded->name(), command->name());
        EXPECT_EQ(decoded->describe(), c.description);
        // Re-encoding the decoded command reproduces the literal byte for byte, which closes the
        // round trip.
        EXPECT_EQ(encode(*decoded), wire);
    }
}

// With a buffer one byte short, encode fails, leaves `length` as it was and writes nothing; every
// 0xEE fill byte survives.
TEST(C2SCommand, EncodeRefusesMissingOrShortBuffer) {
    const GetScanRateResp command(busy_record());
    Bytes out(command.encoded_length(), 0xEE);
    uint32_t length = static_cast<uint32_t>(out.size()) - 1;
    EXPECT_FALSE(command.encode(out.data(), length));
    EXPECT_EQ(length, out.size() - 1);
    EXPECT_EQ(out, Bytes(out.size(), 0xEE));

    // A null buffer is refused even when the length is ample, and GetScanRate needs 6 bytes, so 3
    // is too few.
    length = 100;
    EXPECT_FALSE(command.encode(nullptr, length));
    length = 3;
    EXPECT_FALSE(GetScanRate().encode(out.data(), length));
}

TEST(C2SCommandFactory, RefusesWhatIsNoCommand) {
    // The type ids are little-endian: 7A00 (122) and 7F00 (127) lie just outside 123 to 126, and
    // 7B01 reads as 0x017B = 379.
    struct Case {
        const char* body;  // body after the length word
        const char* message;
    } cases[] = {
        {"", "body too short for a type id, length=0"},
        {"7B", "body too short for a type id, length=1"},
        {"7A00", "unexpected cmd typeid: 122"},
        {"7F00", "unexpected cmd typeid: 127"},
        {"7B01 00000000", "unexpected cmd typeid: 379"},
        {"7B00", "failed to decode parameters of admin command 'SCAN_DIR'"},
        // The text's length runs past the body.
        {"7B00 05000000 '/a'", "failed to decode parameters of admin command 'SCAN_DIR'"},
        {"7B00 FFFFFFFF '/a'", "failed to decode parameters of admin command 'SCAN_DIR'"},
        {"7C00 00", "failed to decode parameters of admin command 'SCAN_DIR_RESP'"},
        // The last field is one byte short.
        {"7E00 0000 FFFFFFFF FFFFFFFF 00000000 FFFFFFFF FFFFFF",
         "failed to decode parameters of admin command 'GET_SCAN_RATE_RESP'"},
        {"7E00 0000 FFFFFFFF FFFFFFFF 09000000 '/f/a.rm' FFFFFFFF FFFFFFFF",
         "failed to decode parameters of admin command 'GET_SCAN_RATE_RESP'"},
    };
    // In the last case the name length of 9 eats two bytes of the next field and leaves 6 bytes
    // for two 4-byte fields, so decoding fails.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // It is built inside the loop, so each case gets its own capture.
        tarn::test::LogCapture log("C2SCommandFactory");
        const Bytes body = from_hex(c.body);
        // A vector's storage may be null when empty; the decoder gets a real, empty buffer.
        const uint8_t none = 0;
        EXPECT_FALSE(C2SCommandFactory::decode_command(body.empty() ? &none : body.data(),
                                                       static_cast<int32_t>(body.size())));
        EXPECT_TRUE(log.contains(c.message));
    }
    // A null body is refused even with a length that claims four bytes.
    EXPECT_FALSE(C2SCommandFactory::decode_command(nullptr, 4));
}
