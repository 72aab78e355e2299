// The commands sent to the hubs, pinned by byte vectors written from their layouts, and the
// refusals every member of the family shares.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "P2STestHelpers.h"
#include "p2scommand/P2S50CmdResponse.h"
#include "p2scommand/P2SCommandCountPeerRc.h"
#include "p2scommand/P2SCommandInsertBcid.h"
#include "p2scommand/P2SCommandIntResp.h"
#include "p2scommand/P2SCommandQueryVer.h"
#include "p2scommand/P2SCommandQueryVerResp.h"
#include "p2scommand/P2SCommandResponse.h"
#include "support/LogCapture.h"

using namespace tarn;
using tarn::test::LogCapture;
using tarn::test::hub::Bytes;
using tarn::test::hub::from_hex;

namespace {

// This 16-character peer id keeps the encoded lengths of the vectors below fixed.
const std::string kPeerId = "0123456789ABCDEF";
// This is the wire form of kPeerId: a little-endian length word followed by the characters.
const char* const kPeerIdHex = "10000000 30313233343536373839414243444546";

// Builds the wire form of a 20-byte id: a length word of 20, then the given hex byte repeated
// twenty times. For example, id_hex("11") is "14000000" followed by forty '1' digits.
std::string id_hex(const char* byte) {
    std::string out = "14000000";
    for (int i = 0; i < 20; ++i)
        out += byte;
    return out;
}

// The buffer has 16 more bytes than needed and is filled with 0xCC. Encode must report exactly
// encoded_length through the in/out length. The resize then drops the untouched tail, so that tail
// is never part of the comparison.
Bytes encode(const P2SCommand& cmd) {
    Bytes out(cmd.encoded_length() + 16, 0xCC);
    uint32_t length = static_cast<uint32_t>(out.size());
    EXPECT_TRUE(cmd.encode(out.data(), length)) << cmd.cmd_name();
    EXPECT_EQ(length, cmd.encoded_length()) << cmd.cmd_name();
    out.resize(length);
    return out;
}

// The command carries two BCIDs in 40 bytes. The sequence is set to 7 because construction takes
// the next global number, which would make the vectors unstable.
std::unique_ptr<P2SCommandInsertBcid> insert_bcid() {
    std::vector<uint8_t> bcids(20, 0xA1);
    bcids.insert(bcids.end(), 20, 0xB2);
    const std::vector<uint8_t> gcid(20, 0x11);
    auto cmd = std::make_unique<P2SCommandInsertBcid>(kPeerId, gcid.data(), std::move(bcids),
                                                      P2SCommandInsertBcid::product_tag(5, 241));
    cmd->set_sequence(7);
    return cmd;
}

// The fourth argument is the file size and the fifth is the time. The time 0x15F5E1000 has a bit
// above 32 bits, so only its low 32 bits, 0x5F5E1000 or 1600000000, appear in the encoding and in
// describe().
std::unique_ptr<P2SCommandCountPeerRc> count_peer_rc() {
    const std::vector<uint8_t> cid(20, 0x11);
    const std::vector<uint8_t> gcid(20, 0x22);
    auto cmd = std::make_unique<P2SCommandCountPeerRc>(kPeerId, cid.data(), gcid.data(),
                                                       0x123456789ull, 0x15F5E1000ull);
    cmd->set_sequence(9);
    return cmd;
}

std::unique_ptr<P2SCommandQueryVer> query_ver() {
    auto cmd = std::make_unique<P2SCommandQueryVer>(kPeerId, "1.0.0.1");
    cmd->set_sequence(3);
    return cmd;
}

}  // namespace

// Each case pairs a command with its expected encoded_length and its exact bytes. The three sizes
// agree with the body-length words: 108 = 12 + 96, 109 = 12 + 97 and 74 = 12 + 62.
TEST(P2SCommandEncode, SentCommandsByteForByte) {
    struct Case {
        std::unique_ptr<P2SCommand> cmd;
        uint32_t length;
        std::string hex;
    };
    Case cases[3];
    // 52 fixed bytes, plus the 16-character peer id, plus two BCIDs of 20 bytes.
    cases[0] = {insert_bcid(), 52 + 16 + 40,
                std::string("32000000 07000000 60000000"  // version 50, sequence, body
                            "F1000504 0000 DD07") +       // product tag, 0, type 2013
                    kPeerIdHex +
                    id_hex("11") +
                    "28000000"  // GCID, 40 bytes of BCIDs
                    "A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1"
                    "B2B2B2B2B2B2B2B2B2B2B2B2B2B2B2B2B2B2B2B2"};
    // 93 fixed bytes plus the 16-character peer id.
    cases[1] = {count_peer_rc(), 93 + 16,
                std::string("29000000 09000000 61000000"          // version 41, body 97
                            "0B000000 434F554E54504545525243") +  // "COUNTPEERRC"
                    kPeerIdHex +
                    "00105E5F" +  // low 32 bits of the time
                    id_hex("11") + id_hex("22") +
                    "8967452301000000"  // CID, GCID, size
                    "01 00"};
    // 44 fixed bytes plus the peer id and two 7-character strings.
    cases[2] = {query_ver(), 44 + 16 + 7 + 7,
                std::string("32000000 03000000 3E000000"  // version 50, body 62
                            "5B3FBE5E 0000 C900") +       // tag, 0, type 201
                    kPeerIdHex +
                    "0D000000 67000000"        // product 13, package 103
                    "07000000 312E302E302E31"  // "1.0.0.1"
                    "07000000 77696E646F7773"  // "windows"
                    "01000000"};
    // Each case checks both the predicted length and the encoded bytes, because a command could
    // agree with itself on the length and still write the wrong bytes.
    for (const Case& c : cases) {
        EXPECT_EQ(c.cmd->encoded_length(), c.length) << c.cmd->cmd_name();
        EXPECT_EQ(encode(*c.cmd), from_hex(c.hex)) << c.cmd->cmd_name();
    }
}

TEST(P2SCommandEncode, ProductTagAndVersionsOfTheSentCommands) {
    // 241 is 0xF1 in the lowest byte and 5 sits in the byte above it. The tag also carries 0x04 in
    // its top byte.
    EXPECT_EQ(P2SCommandInsertBcid::product_tag(5, 241), 0x040500F1u);
    EXPECT_EQ(insert_bcid()->version(), 50);
    EXPECT_EQ(count_peer_rc()->version(), 41);
    EXPECT_EQ(query_ver()->version(), 50);
    EXPECT_EQ(count_peer_rc()->cmd_typeid(), 130);
    EXPECT_EQ(insert_bcid()->cmd_typeid(), 2013);
    EXPECT_EQ(query_ver()->cmd_typeid(), 201);
}

// Empty strings and lists still encode their zero length words. The body is 40 bytes: a 4-byte
// tag, a 2-byte zero word, a 2-byte type, a 4-byte peer length, 24 bytes of GCID and a 4-byte BCID
// count.
TEST(P2SCommandEncode, EmptyPeerIdAndBcidListKeepTheirLengthWords) {
    const std::vector<uint8_t> gcid(20, 0x11);
    P2SCommandInsertBcid cmd("", gcid.data(), {}, 0);
    cmd.set_sequence(0);
    EXPECT_EQ(encode(cmd), from_hex("32000000 00000000 28000000 00000000 0000 DD07 00000000" +
                                    id_hex("11") + "00000000"));
}

// A null buffer and a buffer one byte short are both refused. The 0xCC fill checks that nothing is
// written before the refusal.
TEST(P2SCommandEncode, NullOrShortBufferIsRefusedWithoutWriting) {
    LogCapture insert_log("P2SCommandInsertBcid");
    LogCapture count_log("P2SCommandCountPeerRc");
    LogCapture query_log("P2SCommandQueryVer");
    std::unique_ptr<P2SCommand> cmds[] = {insert_bcid(), count_peer_rc(), query_ver()};
    for (const auto& cmd : cmds) {
        uint32_t length = 1000;
        EXPECT_FALSE(cmd->encode(nullptr, length)) << cmd->cmd_name();
        Bytes short_buffer(cmd->encoded_length() - 1, 0xCC);
        length = static_cast<uint32_t>(short_buffer.size());
        EXPECT_FALSE(cmd->encode(short_buffer.data(), length)) << cmd->cmd_name();
        EXPECT_EQ(short_buffer, Bytes(short_buffer.size(), 0xCC)) << cmd->cmd_name();
    }
    EXPECT_TRUE(insert_log.contains("buffer=NULL when encode cmd INSERTBCID"));
    EXPECT_TRUE(query_log.contains("buffer=NULL when encode cmd QUERYVER"));
    // COUNTPEERRC logs one message for both the null and the short case, so the same line appears
    // twice. The other two commands have a separate null message.
    EXPECT_EQ(count_log.count("buffer is null or is not large enough when encode cmd COUNTPEERRC"),
              2u);
}

// Request commands refuse to decode, and answer classes refuse to encode. A refused encode sets
// the in/out length to 0, and encoded_length reports 0.
TEST(P2SCommandEncode, SentCommandsDoNotDecodeAndAnswersDoNotEncode) {
    LogCapture insert_log("P2SCommandInsertBcid");
    LogCapture count_log("P2SCommandCountPeerRc");
    LogCapture query_log("P2SCommandQueryVer");
    const uint8_t body[4] = {1, 0, 0, 0};
    EXPECT_FALSE(insert_bcid()->decode_parameters(body, 4));
    EXPECT_FALSE(count_peer_rc()->decode_parameters(body, 4));
    EXPECT_FALSE(query_ver()->decode_parameters(body, 4));
    EXPECT_TRUE(
        insert_log.contains("method decode_parameters() not implemented in cmd INSERTBCID"));
    EXPECT_TRUE(
        count_log.contains("method decode_parameters() not implemented in cmd COUNTPEERRC"));
    EXPECT_TRUE(query_log.contains("method decode_parameters() not implemented in cmd QUERYVER"));

    struct Case {
        std::unique_ptr<P2SCommand> cmd;
        const char* logger;
        const char* prefix;
    };
    Case cases[] = {
        {std::make_unique<P2SCommandResponse>("INSERTSERVERRESP"), "P2SCommandResponse",
         "P2SCommandResponse"},
        {std::make_unique<P2SCommandIntResp>("COUNTPEERRCRESP", 140), "P2SCommandIntResp",
         "P2SCommandIntResp"},
        {std::make_unique<P2S50CmdResponse>("INSERTBCIDRESP", 2014), "P2S50CmdResponse",
         "P2S50CmdResponse"},
        {std::make_unique<P2SCommandQueryVerResp>(), "P2SCommandQueryVerResp",
         "P2SCommandQueryVerResp"},
    };
    for (const Case& c : cases) {
        // A new capture is made per case, so each class's log lines are checked on their own.
        LogCapture log(c.logger);
        Bytes buffer(64, 0xCC);
        uint32_t length = 64;
        EXPECT_FALSE(c.cmd->encode(buffer.data(), length)) << c.logger;
        EXPECT_EQ(length, 0u) << c.logger;
        EXPECT_EQ(c.cmd->encoded_length(), 0u) << c.logger;
        EXPECT_TRUE(log.contains(std::string(c.prefix) + "::encode() not implemented!"));
        EXPECT_TRUE(log.contains(std::string(c.prefix) + "::encoded_length() not implemented!"));
    }
}

TEST(P2SCommandEncode, DescribeNamesTheCommandAndItsFields) {
    EXPECT_EQ(count_peer_rc()->describe(),
              "[COUNTPEERRC, m_version=41, m_sequence=9, m_peerid=0123456789ABCDEF, "
              "m_time=1600000000, m_cid=" +
                  std::string(40, '1') + ", m_gcid=" + std::string(40, '2') +
                  ", m_filesize=4886718345, ]");
    EXPECT_EQ(insert_bcid()->describe(),
              "[INSERTBCID, m_version=50, m_sequence=7, m_peerid=0123456789ABCDEF, m_cid=" +
                  std::string(40, '1') + ", m_bcid_num=2, ]");
}

// Four threads each take 5000 numbers. Every thread must see its own numbers rising, and all 20000
// must be distinct, which rules out a duplicate under contention.
TEST(P2SCommandEncode, SequenceNumbersAreUniqueAcrossThreads) {
    constexpr int kThreads = 4;
    constexpr int kTakes = 5000;
    std::vector<std::vector<uint32_t>> taken(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&taken, t] {
            for (int i = 0; i < kTakes; ++i)
                taken[t].push_back(P2SCommand::next_sequence());
        });
    }
    for (auto& th : threads)
        th.join();
    std::set<uint32_t> all;
    for (const auto& v : taken) {
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
        all.insert(v.begin(), v.end());
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kTakes));

    // Each command that is built to be sent takes the next number.
    const uint32_t before = P2SCommand::next_sequence();
    P2SCommandQueryVer a(kPeerId, "1");
    P2SCommandQueryVer b(kPeerId, "1");
    EXPECT_EQ(a.sequence(), before + 1);
    EXPECT_EQ(b.sequence(), before + 2);
}
