// Decoding of the hubs' answers: bodies written field by field from the layouts, and every
// length that could run past the end.
#include <gtest/gtest.h>

#include <string>

#include "P2STestHelpers.h"
#include "p2scommand/P2S50CmdResponse.h"
#include "p2scommand/P2SCommandIntResp.h"
#include "p2scommand/P2SCommandQueryVerResp.h"
#include "p2scommand/P2SCommandResponse.h"
#include "support/LogCapture.h"

using namespace tarn;
using tarn::test::LogCapture;
using tarn::test::hub::Bytes;
using tarn::test::hub::from_hex;
using tarn::test::hub::Wire;

namespace {

// Builds one QUERYVERRESP entry in wire order: a leading u32, version, URL, size, file name,
// package id, then cid and gcid, each a u32 length followed by that many bytes (0xC1 for cid, 0x61
// for gcid). Strings are a little-endian u32 length and then the text. The default lengths of 20
// give an entry the decoder keeps; other lengths build entries it must skip.
Wire entry(const std::string& version, uint32_t package_id, uint32_t cid_length = 20,
           uint32_t gcid_length = 20) {
    Wire w;
    w.u32(0xDEADBEEF).str(version).str("http://u/x.exe").u32(123456).str("x.exe").u32(package_id);
    w.u32(cid_length).fill(cid_length, 0xC1).u32(gcid_length).fill(gcid_length, 0x61);
    return w;
}

}  // namespace

// Each row is a hex body: one result byte, then a little-endian u32 that is read only when that
// byte is nonzero. A body too short for the part being read fails and logs the expected and
// remaining lengths.
TEST(P2SResponseDecode, IntRespCarriesItsCountOnlyOnSuccess) {
    struct Case {
        const char* hex;
        bool ok;
        uint8_t is_succ;
        uint32_t value;
        const char* log;
    };
    // The "07" row shows that any nonzero byte counts as success. The bytes 01 02 03 04 decode as
    // 0x04030201, and the trailing 99 is ignored.
    const Case cases[] = {
        {"", false, 0, 0, "expected length is 1, but remain length is 0"},
        {"00", true, 0, 0, nullptr},
        {"00 FFFFFFFF", true, 0, 0, nullptr},  // the value is not read after a failure
        {"01 2A000000", true, 1, 42, nullptr},
        {"07 01020304 99", true, 7, 0x04030201, nullptr},
        {"01 2A0000", false, 1, 0, "expected length is 4, but remain length is 3"},
        {"01", false, 1, 0, "expected length is 4, but remain length is 0"},
    };
    for (const Case& c : cases) {
        // A fresh capture per case, so a log line from one case cannot satisfy a later one.
        LogCapture log("P2SCommandIntResp");
        P2SCommandIntResp resp("COUNTPEERRCRESP", 140);
        const Bytes body = from_hex(c.hex);
        EXPECT_EQ(resp.decode_parameters(body.data(), static_cast<uint32_t>(body.size())), c.ok)
            << c.hex;
        EXPECT_EQ(resp.m_is_succ, c.is_succ) << c.hex;
        // m_value is compared only after a successful decode; the table makes no claim about it
        // after a failure.
        if (c.ok) {
            EXPECT_EQ(resp.m_value, c.value) << c.hex;
        }
        if (c.log != nullptr) {
            EXPECT_TRUE(log.contains(c.log)) << c.hex;
        }
    }
}

// Both response types read just the one result byte. A zero length or a null buffer fails, and
// bytes after the first are accepted.
TEST(P2SResponseDecode, OneByteAnswersNeedTheirResultByte) {
    P2SCommandResponse resp("REPORTRCLISTRESP");
    P2S50CmdResponse resp50("INSERTBCIDRESP", 2014);
    const uint8_t body[2] = {1, 0xEE};
    EXPECT_FALSE(resp.decode_parameters(body, 0));
    EXPECT_FALSE(resp50.decode_parameters(body, 0));
    EXPECT_FALSE(resp50.decode_parameters(nullptr, 2));
    EXPECT_TRUE(resp.decode_parameters(body, 2));
    EXPECT_TRUE(resp50.decode_parameters(body, 1));
    EXPECT_EQ(resp.m_is_succ, 1);
    EXPECT_EQ(resp50.m_is_succ, 1);
    // REPORTRCLISTRESP gets type id 60 by itself, while P2S50CmdResponse reports the name and id
    // it was built with.
    EXPECT_EQ(resp.cmd_typeid(), 60);
    EXPECT_EQ(resp50.cmd_typeid(), 2014);
    EXPECT_EQ(resp50.cmd_name(), "INSERTBCIDRESP");
}

TEST(P2SResponseDecode, QueryVerRespKeepsEntriesWithTwentyByteIds) {
    LogCapture log("P2SCommandQueryVerResp");
    Wire body;
    // Result byte 1 and a count of four entries.
    body.u8(1).u32(4);
    body.bytes(entry("5.241.0.1", 103).bytes());
    // The second and third entries carry a 16-byte cid and an empty gcid. They are dropped with a
    // log line, yet decoding goes on and keeps the fourth, so two entries remain.
    body.bytes(entry("bad cid", 103, 16).bytes());
    body.bytes(entry("bad gcid", 103, 20, 0).bytes());
    body.bytes(entry("5.242.0.1", 104).bytes());
    P2SCommandQueryVerResp resp;
    ASSERT_TRUE(resp.decode_parameters(body.bytes().data(), static_cast<uint32_t>(body.size())));
    EXPECT_EQ(resp.m_is_succ, 1);
    ASSERT_EQ(resp.m_entries.size(), 2u);
    const P2SCommandQueryVerResp::Entry& e = resp.m_entries[0];
    EXPECT_EQ(e.version, "5.241.0.1");
    EXPECT_EQ(e.url, "http://u/x.exe");
    EXPECT_EQ(e.size, 123456u);
    EXPECT_EQ(e.file_name, "x.exe");
    EXPECT_EQ(e.package_id, 103u);
    EXPECT_EQ(Bytes(e.cid, e.cid + 20), Bytes(20, 0xC1));
    EXPECT_EQ(Bytes(e.gcid, e.gcid + 20), Bytes(20, 0x61));
    EXPECT_EQ(resp.m_entries[1].version, "5.242.0.1");
    EXPECT_EQ(resp.m_entries[1].package_id, 104u);
    EXPECT_TRUE(log.contains("error cidlen 16"));
    EXPECT_TRUE(log.contains("error gcidlen 0"));
}

TEST(P2SResponseDecode, QueryVerRespEntryLayoutByteForByte) {
    // The same entry as the builder writes, spelled out.
    const Bytes body = from_hex(
        "01 01000000"
        "EFBEADDE"
        "09000000 352E3234312E302E31"            // "5.241.0.1"
        "0E000000 687474703A2F2F752F782E657865"  // "http://u/x.exe"
        "40E20100"                               // 123456
        "05000000 782E657865"                    // "x.exe"
        "67000000"                               // 103
        "14000000 C1C1C1C1C1C1C1C1C1C1C1C1C1C1C1C1C1C1C1C1"
        "14000000 6161616161616161616161616161616161616161");
    // Building the same entry with entry() must give exactly these bytes, which ties the other
    // tests' built bodies to this layout.
    Wire w;
    w.u8(1).u32(1).bytes(entry("5.241.0.1", 103).bytes());
    EXPECT_EQ(w.bytes(), body);
    P2SCommandQueryVerResp resp;
    ASSERT_TRUE(resp.decode_parameters(body.data(), static_cast<uint32_t>(body.size())));
    ASSERT_EQ(resp.m_entries.size(), 1u);
    EXPECT_EQ(resp.m_entries[0].size, 123456u);
}

TEST(P2SResponseDecode, QueryVerRespWithoutEntries) {
    // A zero count succeeds with no entries, as does a failed result. Counts with the top bit set,
    // 0xFFFFFFFF and 0x80000000, also give no entries and no failure when no entry bytes follow.
    for (const char* hex : {"01 00000000", "00 00000000", "01 FFFFFFFF", "01 00000080"}) {
        const Bytes body = from_hex(hex);
        P2SCommandQueryVerResp resp;
        EXPECT_TRUE(resp.decode_parameters(body.data(), static_cast<uint32_t>(body.size()))) << hex;
        EXPECT_TRUE(resp.m_entries.empty()) << hex;
    }
    // Any body shorter than the result byte plus the u32 count fails.
    for (const char* hex : {"", "01", "01 000000"}) {
        const Bytes body = from_hex(hex);
        P2SCommandQueryVerResp resp;
        EXPECT_FALSE(resp.decode_parameters(body.data(), static_cast<uint32_t>(body.size())))
            << hex;
    }
}

TEST(P2SResponseDecode, QueryVerRespThatRunsPastItsBodyFails) {
    Wire whole;
    whole.u8(1).u32(2).bytes(entry("5.241.0.1", 103).bytes()).bytes(entry("x", 103).bytes());
    const Bytes& full = whole.bytes();
    // Every cut of the body leaves some field short.
    for (size_t cut = 5; cut < full.size(); ++cut) {
        const Bytes prefix(full.begin(), full.begin() + cut);
        P2SCommandQueryVerResp resp;
        EXPECT_FALSE(resp.decode_parameters(prefix.data(), static_cast<uint32_t>(cut))) << cut;
        EXPECT_TRUE(resp.m_entries.empty()) << cut;
    }
    // Trailing bytes after the last entry are left alone.
    Bytes longer = full;
    // A byte past the last announced entry is not an error.
    longer.push_back(0x77);
    P2SCommandQueryVerResp resp;
    EXPECT_TRUE(resp.decode_parameters(longer.data(), static_cast<uint32_t>(longer.size())));
    EXPECT_EQ(resp.m_entries.size(), 2u);

    // Lengths near the 32-bit limit must not wrap into something that looks in range.
    struct Case {
        const char* what;
        Wire body;
    };
    // Each case declares a length or count near 2^32 with only a few bytes behind it. A 32-bit sum
    // of the read position and 0xFFFFFFFF would wrap to one less than the position and look in
    // range, so the decoder must fail and log the overrun instead.
    Case cases[] = {
        {"version length", Wire().u8(1).u32(1).u32(0).u32(0xFFFFFFFF).text("abc")},
        {"url length", Wire().u8(1).u32(1).u32(0).str("v").u32(0xFFFFFFFC).text("abcd")},
        {"cid length",
         Wire().u8(1).u32(1).u32(0).str("v").str("u").u32(1).str("f").u32(103).u32(0xFFFFFFF0)},
        {"entry count", Wire().u8(1).u32(0x7FFFFFFF).bytes(entry("v", 103).bytes())},
    };
    for (const Case& c : cases) {
        LogCapture log("P2SCommandQueryVerResp");
        P2SCommandQueryVerResp r;
        EXPECT_FALSE(
            r.decode_parameters(c.body.bytes().data(), static_cast<uint32_t>(c.body.size())))
            << c.what;
        EXPECT_TRUE(log.contains("runs past the end of cmd QUERYVERRESP")) << c.what;
    }
}
