// Receiving hub answers: every header and body limit, the creation tables and the transport
// failures, over a real loopback connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "P2STestHelpers.h"
#include "hashing/Hash.h"
#include "p2scommand/P2S50CmdResponse.h"
#include "p2scommand/P2SCommandFactory.h"
#include "p2scommand/P2SCommandIntResp.h"
#include "p2scommand/P2SCommandResponse.h"
#include "p2scommand/P2SMessage.h"
#include "support/LogCapture.h"

using namespace tarn;
using tarn::test::LogCapture;
using tarn::test::hub::Bytes;
using tarn::test::hub::LoopbackPair;
using tarn::test::hub::Wire;

namespace {

// A whole message with the plaintext `body`; encrypted as the receiver expects unless `plain`.
Bytes frame(int32_t version, const Bytes& body, bool encrypt, uint32_t sequence = 0x01020304) {
    // The header carries the plaintext body length. Seal pads and encrypts the body when asked,
    // fixes the length word, and returns the final size in total. The extra 16 bytes give it room
    // for the padding.
    Bytes message =
        Wire().u32(version).u32(sequence).u32(static_cast<uint32_t>(body.size())).bytes();
    message.insert(message.end(), body.begin(), body.end());
    message.resize(message.size() + 16);
    uint32_t total = 0;
    EXPECT_EQ(P2SMessage::seal(message.data(), static_cast<uint32_t>(12 + body.size()),
                               static_cast<uint32_t>(message.size()), encrypt, total),
              P2SMessage::SealStatus::ok);
    message.resize(total);
    return message;
}

Bytes named(int32_t version, const std::string& name, const Bytes& params) {
    // The body is a length-prefixed name followed by the parameters. It is encrypted only from
    // version 41 up, because version 40 travels in the clear.
    return frame(version, Wire().str(name).bytes(params).bytes(), version >= 41);
}

Bytes typed(uint32_t tag, uint16_t zero, int16_t type_id, const Bytes& params) {
    // A typed body is a 4-byte tag, a 16-bit zero word and a 16-bit type id, then the parameters.
    // The id is cast from a signed value, so -2 goes out as 0xFFFE.
    return frame(
        50, Wire().u32(tag).u16(zero).u16(static_cast<uint16_t>(type_id)).bytes(params).bytes(),
        true);
}

Bytes p2ps(int32_t version, const Bytes& body) {
    return frame(version, body, true);
}

// A one-block message whose body decrypts to a last byte of `pad`.
Bytes bad_padding(int32_t version, uint8_t pad) {
    // The header declares one 16-byte block, so the length checks pass. The key is the digest of
    // the first eight header bytes, as the receiver derives it. The block is encrypted directly,
    // so only the pad check on its last byte can fail.
    Bytes message = Wire().u32(version).u32(0x01020304).u32(16).bytes();
    uint8_t key[16];
    md5(message.data(), 8, key);
    uint8_t block[16];
    std::fill(block, block + 16, 0x41);
    block[15] = pad;
    Aes128 aes;
    EXPECT_TRUE(aes.set_encrypt_key(key));
    EXPECT_TRUE(aes.encrypt_block(block, block));
    message.insert(message.end(), block, block + 16);
    return message;
}

// The server side writes the whole message and then closes. A reader that wants more than was sent
// therefore sees end of stream rather than a wait.
std::unique_ptr<P2SCommand> receive_p2s(const Bytes& wire, int timeout_ms = 2000) {
    LoopbackPair pair;
    EXPECT_TRUE(pair.ok());
    EXPECT_TRUE(pair.serve(wire));
    pair.close_server();
    return P2SCommandFactory::recv_p2s_command(pair.client, timeout_ms);
}

std::unique_ptr<P2PSCmdResponse> receive_p2ps(const Bytes& wire) {
    LoopbackPair pair;
    EXPECT_TRUE(pair.ok());
    EXPECT_TRUE(pair.serve(wire));
    pair.close_server();
    return P2SCommandFactory::recv_p2ps_command(pair.client, 2000);
}

}  // namespace

// Every case must yield no command and must log its own reason, which shows which check refused
// the message.
TEST(P2SCommandFactoryRecv, RefusedMessagesAndTheirLogLines) {
    const Bytes resp_ok = Wire().u8(1).u32(5).bytes();
    struct Case {
        const char* what;
        Bytes wire;
        std::string log;
    };
    // Taken with the accepted answers below, the p2s versions run from 40 to 50. Body lengths run
    // from 1 to 49151, and a length word of all ones is read as signed, so it is logged as -1.
    // Name lengths of 0 and 64 are refused. A name length of 20 runs past a 19-byte body, which
    // holds the 4-byte word and 15 characters. COUNTPEERRC is only ever sent, so the name table
    // does not create it. Type 2013 is the id of INSERTBCID. A 6-byte typed body ends before its
    // type id. "short count" has a result byte and then only 2 of the 4 count bytes.
    const Case cases[] = {
        {"version 39", Wire().u32(39).u32(0).u32(16).fill(16, 0).bytes(),
         "invalid p2s protocol version: 39"},
        {"version 51", named(51, "COUNTPEERRCRESP", resp_ok), "invalid p2s protocol version: 51"},
        {"empty body", Wire().u32(41).u32(0).u32(0).bytes(), "invalid p2s command body length: 0"},
        {"body of 49152", Wire().u32(40).u32(0).u32(49152).bytes(),
         "invalid p2s command body length: 49152"},
        {"negative body", Wire().u32(40).u32(0).u32(0xFFFFFFFF).bytes(),
         "invalid p2s command body length: -1"},
        {"encrypted 17", Wire().u32(41).u32(0).u32(17).fill(17, 0).bytes(),
         "invalid p2s command body length: 17 for encrypted cmd."},
        {"pad byte 0", bad_padding(41, 0), "decrypt command error."},
        {"pad byte 17", bad_padding(41, 17), "decrypt command error."},
        {"name length 0", frame(41, Wire().u32(0).text("COUNTPEERRCRESP").bytes(), true),
         "invalid command name length: 0"},
        {"name length 64", named(41, std::string(64, 'N'), resp_ok),
         "invalid command name length: 64"},
        {"name past body", frame(40, Wire().u32(20).text("COUNTPEERRCRESP").bytes(), false),
         "command name length 20 runs past the p2s command body of 19 bytes."},
        {"no name length", frame(40, Wire().u16(3).bytes(), false),
         "p2s command body of 2 bytes has no command name."},
        {"unknown name", named(41, "NOSUCHRESP", resp_ok),
         "failed to create p2s command by cmdname 'NOSUCHRESP'."},
        {"request name", named(41, "COUNTPEERRC", resp_ok),
         "failed to create p2s command by cmdname 'COUNTPEERRC'."},
        {"unknown type", typed(0, 0, 2013, {1}),
         "failed to create p2s command by cmd-typeid: 2013"},
        {"negative type", typed(0, 0, -2, {1}), "failed to create p2s command by cmd-typeid: -2"},
        {"short typed body", frame(50, Wire().u32(0).u16(0).bytes(), true),
         "p2s command body of 6 bytes has no command type id."},
        {"short count", named(41, "COUNTPEERRCRESP", Wire().u8(1).u16(5).bytes()),
         "command 'COUNTPEERRCRESP' decode_parameters() failed."},
        {"no result byte", typed(0, 0, 2014, {}),
         "command 'INSERTBCIDRESP' decode_parameters() failed."},
    };
    for (const Case& c : cases) {
        LogCapture log("P2SCommandFactory");
        // If the log check fails, the message shows the last line that was logged, to tell which
        // check refused the message instead.
        EXPECT_EQ(receive_p2s(c.wire), nullptr) << c.what;
        EXPECT_TRUE(log.contains(c.log))
            << c.what << ": " << (log.lines().empty() ? "" : log.lines().back().text);
    }
}

TEST(P2SCommandFactoryRecv, AcceptedAnswers) {
    // Version 40 travels in the clear, whatever its length.
    auto cmd = receive_p2s(named(40, "COUNTPEERRCRESP", Wire().u8(1).u32(5).bytes()));
    ASSERT_NE(cmd, nullptr);
    auto* count = dynamic_cast<P2SCommandIntResp*>(cmd.get());
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count->m_is_succ, 1);
    EXPECT_EQ(count->m_value, 5u);
    EXPECT_EQ(count->cmd_typeid(), 140);
    EXPECT_EQ(count->version(), 40);
    EXPECT_EQ(count->sequence(), 0x01020304u);

    // A refusal from the statistics hub ends with its result byte.
    cmd = receive_p2s(named(41, "COUNTPEERRCRESP", {0}));
    ASSERT_NE(cmd, nullptr);
    count = dynamic_cast<P2SCommandIntResp*>(cmd.get());
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count->m_is_succ, 0);
    EXPECT_EQ(count->m_value, 0u);

    // Version 49 is still inside the accepted range.
    cmd = receive_p2s(named(49, "CIDDOWNTIMESRESP", Wire().u8(1).u32(77).bytes()));
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->cmd_typeid(), 100);
    EXPECT_EQ(dynamic_cast<P2SCommandIntResp&>(*cmd).m_value, 77u);

    // These four names all create a P2SCommandResponse with type id 60.
    for (const char* name :
         {"REPORTRCLISTRESP", "STATCIDDOWNRESP", "UNSTATCIDDOWNRESP", "INSERTSERVERRESP"}) {
        cmd = receive_p2s(named(41, name, {1}));
        ASSERT_NE(cmd, nullptr) << name;
        EXPECT_EQ(cmd->cmd_name(), name);
        EXPECT_EQ(cmd->cmd_typeid(), 60);
        EXPECT_EQ(dynamic_cast<P2SCommandResponse&>(*cmd).m_is_succ, 1);
    }

    // The tag and the zero word of a typed answer are not looked at.
    cmd = receive_p2s(typed(0xFFFFFFFF, 0xABCD, 2014, {1}));
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->cmd_name(), "INSERTBCIDRESP");
    EXPECT_EQ(dynamic_cast<P2S50CmdResponse&>(*cmd).m_is_succ, 1);

    // The largest body the limits allow.
    Bytes big = Wire().str("INSERTSERVERRESP").u8(1).bytes();
    big.resize(49151, 0x5A);
    cmd = receive_p2s(frame(40, big, false));
    ASSERT_NE(cmd, nullptr);
}

// p2ps versions from 50 to 99 are accepted. The first body byte is the command id, and ids 54 and
// 62 both produce an answer named REPORTRCLISTRESP. The encrypted-length check logs "p2s" even for
// p2ps messages, while the size limit logs "p2ps".
TEST(P2SCommandFactoryRecv, P2psVersionsIdsAndBodies) {
    struct Case {
        const char* what;
        Bytes wire;
        bool ok;
        std::string log;
    };
    const Case cases[] = {
        {"version 51", p2ps(51, {54, 1}), true, ""},
        {"version 50", p2ps(50, {62, 1}), true, ""},
        {"version 99", p2ps(99, {54, 1}), true, ""},
        {"version 49", p2ps(49, {54, 1}), false, "invalid p2ps protocol version: 49"},
        {"version 100", p2ps(100, {54, 1}), false, "invalid p2ps protocol version: 100"},
        {"unknown id", p2ps(53, {61, 1}), false, "failed to create p2ps command by cmd-typeid: 61"},
        {"no result", p2ps(53, {54}), false,
         "command 'REPORTRCLISTRESP' decode_parameters() failed."},
        {"no id", p2ps(53, {}), false, "p2ps command body has no command type id."},
        {"encrypted 20", Wire().u32(53).u32(0).u32(20).fill(20, 0).bytes(), false,
         "invalid p2s command body length: 20 for encrypted cmd."},
        {"body of 49152", Wire().u32(53).u32(0).u32(49152).bytes(), false,
         "invalid p2ps command body length: 49152"},
        {"pad byte 0", bad_padding(53, 0), false, "decrypt command error."},
    };
    for (const Case& c : cases) {
        LogCapture log("P2SCommandFactory");
        auto resp = receive_p2ps(c.wire);
        EXPECT_EQ(resp != nullptr, c.ok) << c.what;
        if (c.ok && resp) {
            EXPECT_EQ(resp->name(), "REPORTRCLISTRESP");
            EXPECT_EQ(resp->m_is_succ, 1);
        }
        // An empty log entry means the case makes no claim about the log.
        if (!c.log.empty()) {
            EXPECT_TRUE(log.contains(c.log)) << c.what;
        }
    }
}

// The lengths are chosen to cut the message at different points: 5 bytes is part of the header,
// all but the last byte leaves the body one short, and 11 bytes is one short of a p2ps header.
// After a close, each read ends with ret=0 and errno=0.
TEST(P2SCommandFactoryRecv, CutMessagesAndSilentPeers) {
    const Bytes whole = named(41, "COUNTPEERRCRESP", Wire().u8(1).u32(5).bytes());
    {
        LogCapture log("P2SCommandFactory");
        EXPECT_EQ(receive_p2s(Bytes(whole.begin(), whole.begin() + 5)), nullptr);
        EXPECT_TRUE(log.contains("failed to receive p2s command header, ret=0, errno=0"));
    }
    {
        LogCapture log("P2SCommandFactory");
        EXPECT_EQ(receive_p2s(Bytes(whole.begin(), whole.end() - 1)), nullptr);
        EXPECT_TRUE(log.contains("failed to receive p2s command body, ret=0, errno=0"));
    }
    {
        LogCapture log("P2SCommandFactory");
        EXPECT_EQ(receive_p2ps(Bytes(whole.begin(), whole.begin() + 11)), nullptr);
        EXPECT_TRUE(log.contains("failed to receive p2ps command header, ret=0, errno=0"));
    }
    {
        // A peer that keeps the connection open and says nothing runs into the time-out.
        LogCapture log("P2SCommandFactory");
        LoopbackPair pair;
        ASSERT_TRUE(pair.ok());
        ASSERT_TRUE(pair.serve(Bytes(whole.begin(), whole.begin() + 20)));
        // The server stays open after 20 bytes, so the body read blocks until the 100 ms time-out.
        // It then fails with ret=-1 and ETIMEDOUT.
        EXPECT_EQ(P2SCommandFactory::recv_p2s_command(pair.client, 100), nullptr);
        EXPECT_TRUE(log.contains("failed to receive p2s command body, ret=-1, errno=" +
                                 std::to_string(ETIMEDOUT)));
    }
}

// Names only reach the p2s name table. INSERTBCIDRESP is created by its type 2014 and not by name.
// The p2ps table maps the ids 54 and 62 but not 61.
TEST(P2SCommandFactoryRecv, CreationTables) {
    EXPECT_EQ(P2SCommandFactory::create_p2s_command("COUNTPEERRCRESP")->cmd_typeid(), 140);
    EXPECT_EQ(P2SCommandFactory::create_p2s_command("CIDDOWNTIMESRESP")->cmd_typeid(), 100);
    EXPECT_EQ(P2SCommandFactory::create_p2s_command("INSERTBCIDRESP"), nullptr);
    EXPECT_EQ(P2SCommandFactory::create_p2s_command(""), nullptr);
    EXPECT_EQ(P2SCommandFactory::create_p2s_command_by_type(2014)->cmd_name(), "INSERTBCIDRESP");
    EXPECT_EQ(P2SCommandFactory::create_p2s_command_by_type(202), nullptr);
    EXPECT_EQ(P2SCommandFactory::create_p2ps_command('6')->cmd_id(), 54);
    EXPECT_EQ(P2SCommandFactory::create_p2ps_command('>')->cmd_id(), 62);
    EXPECT_EQ(P2SCommandFactory::create_p2ps_command(61), nullptr);
}
