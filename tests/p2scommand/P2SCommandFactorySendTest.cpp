// Sending commands to a hub and reading its answer: the encrypted wire form, and exchanges
// with the fake hub of the test support (which decrypts with the codec and records).
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "P2STestHelpers.h"
#include "hashing/Hash.h"
#include "p2pcommand/P2PCmdReportRcListEx.h"
#include "p2scommand/P2S50CmdResponse.h"
#include "p2scommand/P2SCommandCountPeerRc.h"
#include "p2scommand/P2SCommandFactory.h"
#include "p2scommand/P2SCommandInsertBcid.h"
#include "p2scommand/P2SCommandIntResp.h"
#include "support/FakeP2SServer.h"
#include "support/LogCapture.h"

using namespace tarn;
using tarn::test::FakeP2SServer;
using tarn::test::LogCapture;
using tarn::test::hub::Bytes;
using tarn::test::hub::LoopbackPair;
using tarn::test::hub::Wire;

namespace {

const std::string kPeerId = "0123456789ABCDEF";

// The file size is 1000 and the time is 1600000000.
P2SCommandCountPeerRc count_peer_rc() {
    const Bytes cid(20, 0x11);
    const Bytes gcid(20, 0x22);
    return P2SCommandCountPeerRc(kPeerId, cid.data(), gcid.data(), 1000, 1600000000);
}

// The command carries bcid_count BCIDs of 20 bytes each. A longer peer id lets a test tune the
// encoded length one byte at a time.
P2SCommandInsertBcid insert_bcid(size_t bcid_count, const std::string& peerid = kPeerId) {
    const Bytes gcid(20, 0x33);
    return P2SCommandInsertBcid(peerid, gcid.data(), Bytes(bcid_count * 20, 0x44),
                                P2SCommandInsertBcid::product_tag(5, 241));
}

int connect_to_fake(const FakeP2SServer& hub) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(hub.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

// A connection to a fake hub, closed at the end of the scope.
struct HubConnection {
    // Connects on construction and closes in the destructor, so a failed assertion cannot leak the
    // socket.
    explicit HubConnection(const FakeP2SServer& hub) : fd(connect_to_fake(hub)) {}
    ~HubConnection() { ::close(fd); }
    int fd;
};

}  // namespace

TEST(P2SCommandFactorySend, EncryptedWireFormOfAnExchange) {
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    // The answer may wait in the socket before the question is sent.
    const FakeP2SServer::Reply reply =
        FakeP2SServer::Reply::p2s_named("COUNTPEERRCRESP", Wire().u8(1).u32(42).bytes());
    // The answer is queued on the socket before the command goes out. The exchange still works,
    // because send_p2s_command writes its command first and only then reads.
    ASSERT_TRUE(pair.serve(reply.message));

    P2SCommandCountPeerRc cmd = count_peer_rc();
    // A fixed sequence makes the header bytes predictable.
    cmd.set_sequence(0x0A0B0C0D);
    auto resp = P2SCommandFactory::send_p2s_command(pair.client, &cmd, 2000);
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(dynamic_cast<P2SCommandIntResp&>(*resp).m_value, 42u);

    // 109 bytes encoded: the 97-byte body is padded to 112 and encrypted under the MD5 of the
    // first eight header bytes.
    Bytes sent(12 + 112);
    // The server reads exactly what the client wrote: the 12-byte header and 112 bytes of
    // ciphertext.
    ASSERT_EQ(::recv(pair.server, sent.data(), sent.size(), MSG_WAITALL),
              static_cast<ssize_t>(sent.size()));
    // The length word carries the padded 112, not the plaintext 97.
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 12),
              Wire().u32(41).u32(0x0A0B0C0D).u32(112).bytes());
    uint8_t key[16];
    md5(sent.data(), 8, key);
    Aes128 aes;
    ASSERT_TRUE(aes.set_decrypt_key(key));
    // Each 16-byte block is decrypted in place under the key taken from the header.
    for (size_t at = 12; at < sent.size(); at += 16)
        ASSERT_TRUE(aes.decrypt_block(sent.data() + at, sent.data() + at));
    Bytes plain(109);
    uint32_t length = 109;
    ASSERT_TRUE(cmd.encode(plain.data(), length));
    // Only the body is compared, because the plain encoding's header holds the length 97. Bytes 12
    // to 108 must match the plain encoding.
    EXPECT_EQ(Bytes(sent.begin() + 12, sent.begin() + 109), Bytes(plain.begin() + 12, plain.end()));
    // The 97-byte body needs 15 bytes to reach 112, so each padding byte holds the count 15.
    EXPECT_EQ(Bytes(sent.begin() + 109, sent.end()), Bytes(15, 15));
}

TEST(P2SCommandFactorySend, ExchangesWithAFakeHub) {
    LogCapture log("P2SCommandFactory");
    FakeP2SServer hub;
    hub.set_reply("COUNTPEERRC",
                  FakeP2SServer::Reply::p2s_named("COUNTPEERRCRESP", Wire().u8(1).u32(7).bytes()));
    // Typed commands get their reply by type id, and named commands get it by name.
    hub.set_reply(P2SCommandInsertBcid::kTypeId, FakeP2SServer::Reply::p2s_typed(2014, {1}));

    HubConnection conn(hub);
    P2SCommandCountPeerRc count = count_peer_rc();
    auto resp = P2SCommandFactory::send_p2s_command(conn.fd, &count);
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(dynamic_cast<P2SCommandIntResp&>(*resp).m_value, 7u);
    // The 124 bytes sent are 12 header bytes plus the body padded from 97 to 112.
    EXPECT_TRUE(log.contains("send p2s command 'COUNTPEERRC' of 124 bytes successfully."));

    P2SCommandInsertBcid insert = insert_bcid(3);
    resp = P2SCommandFactory::send_p2s_command(conn.fd, &insert);
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->cmd_name(), "INSERTBCIDRESP");
    EXPECT_EQ(dynamic_cast<P2S50CmdResponse&>(*resp).m_is_succ, 1);

    const auto got = hub.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].name, "COUNTPEERRC");
    EXPECT_EQ(got[0].version, 41);
    EXPECT_EQ(got[0].sequence, count.sequence());
    // 82 = 109 encoded bytes, less the 12-byte header, the 4-byte name length and the 11-character
    // name.
    EXPECT_EQ(got[0].params.size(), 93u + 16 - 12 - 4 - 11);
    EXPECT_EQ(got[1].type_id, 2013);
    EXPECT_EQ(got[1].version, 50);
    EXPECT_EQ(got[1].tag, 0x040500F1u);
    // After the tag, zero word and type, the parameters are the peer id string, a GCID of 20 bytes
    // with its length word, then 60 BCID bytes with their length word.
    EXPECT_EQ(got[1].params,
              Wire().str(kPeerId).u32(20).fill(20, 0x33).u32(60).fill(60, 0x44).bytes());
    // Both exchanges used the same connection, and the hub refused nothing.
    EXPECT_EQ(hub.connection_count(), 1u);
    EXPECT_EQ(hub.rejected_count(), 0u);
}

TEST(P2SCommandFactorySend, P2psReportOnOneConnection) {
    FakeP2SServer hub(FakeP2SServer::Dialect::p2ps);
    hub.set_reply(P2PCmdReportRcListEx::kId, FakeP2SServer::Reply::p2ps(54, {1}));
    HubConnection conn(hub);
    P2PCmdReportRcListEx report;
    report.m_peerid = kPeerId;
    const Bytes cid(20, 0x11);
    const Bytes gcid(20, 0x22);
    report.add_rc(4096, cid.data(), gcid.data());
    // The version and the sequence are fixed, so the received header can be checked exactly.
    report.set_header(53, 77);
    // The same report is sent three times on one connection, which checks that each exchange
    // leaves the stream ready for the next.
    for (int i = 0; i < 3; ++i) {
        auto resp = P2SCommandFactory::send_p2ps_command(conn.fd, &report);
        ASSERT_NE(resp, nullptr) << i;
        EXPECT_EQ(resp->m_is_succ, 1);
    }
    const auto got = hub.received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].version, 53);
    EXPECT_EQ(got[0].sequence, 77u);
    EXPECT_EQ(got[0].type_id, 61);
    EXPECT_EQ(got[0].body.size(), report.encoded_length() - 12);
    EXPECT_EQ(hub.connection_count(), 1u);

    // A result byte of 0 is still an answer; the caller decides what it means.
    hub.set_reply(P2PCmdReportRcListEx::kId, FakeP2SServer::Reply::p2ps(54, {0}));
    auto resp = P2SCommandFactory::send_p2ps_command(conn.fd, &report);
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->m_is_succ, 0);
}

TEST(P2SCommandFactorySend, HubThatClosesOrStaysSilent) {
    FakeP2SServer hub;
    hub.set_reply("COUNTPEERRC", FakeP2SServer::Reply::stay_silent());
    P2SCommandCountPeerRc count = count_peer_rc();
    {
        LogCapture log("P2SCommandFactory");
        HubConnection conn(hub);
        // The silent hub sends nothing, so the header read ends at the 100 ms time-out.
        EXPECT_EQ(P2SCommandFactory::send_p2s_command(conn.fd, &count, 100), nullptr);
        EXPECT_TRUE(log.contains("failed to receive p2s command header, ret=-1, errno=" +
                                 std::to_string(ETIMEDOUT)));
    }
    hub.set_reply("COUNTPEERRC", FakeP2SServer::Reply::close_connection());
    {
        LogCapture log("P2SCommandFactory");
        HubConnection conn(hub);
        EXPECT_EQ(P2SCommandFactory::send_p2s_command(conn.fd, &count), nullptr);
        EXPECT_TRUE(log.contains("failed to receive p2s command header, ret=0, errno=0"));
    }
    // The hub recorded both commands even though it answered neither.
    EXPECT_TRUE(hub.wait_for_received(2));
}

TEST(P2SCommandFactorySend, CommandsTooLongForTheSendBufferAreNotSent) {
    FakeP2SServer hub;
    hub.set_default_reply(FakeP2SServer::Reply::p2s_typed(2014, {1}));
    HubConnection conn(hub);
    {
        // 52 + 35 + 2453 * 20 = 49147 bytes: the padded body still fits in 49152.
        P2SCommandInsertBcid fits = insert_bcid(2453, std::string(35, 'P'));
        // 49147 bytes leave a body of 49135, which pads to 49136. That gives 49148 bytes in all,
        // within 49152.
        ASSERT_EQ(fits.encoded_length(), 49147u);
        EXPECT_NE(P2SCommandFactory::send_p2s_command(conn.fd, &fits), nullptr);
    }
    struct Case {
        uint32_t length;
        P2SCommandInsertBcid cmd;
        std::string log;
    };
    // At 49150 bytes the body of 49138 pads to 49152, so the message would be 49164 bytes. The
    // factory refuses it before sending. With 5000 BCIDs the command is 100068 bytes, so the
    // encoding itself fails.
    Case cases[] = {
        {49150, insert_bcid(2453, std::string(38, 'P')),
         "p2s command INSERTBCID of 49150 bytes does not fit the send buffer of 49152 bytes "
         "once padded."},
        // A file of several GiB has more BCIDs than one message can carry.
        {52 + 16 + 5000 * 20, insert_bcid(5000), "failed to encode p2s command INSERTBCID"},
    };
    for (Case& c : cases) {
        LogCapture log("P2SCommandFactory");
        EXPECT_EQ(c.cmd.encoded_length(), c.length);
        EXPECT_EQ(P2SCommandFactory::send_p2s_command(conn.fd, &c.cmd), nullptr);
        EXPECT_TRUE(log.contains(c.log)) << c.length;
    }
    // Only the command that fit reached the hub.
    EXPECT_EQ(hub.received_count(), 1u);
    // Both send functions answer a null command with null.
    EXPECT_EQ(P2SCommandFactory::send_p2s_command(conn.fd, nullptr), nullptr);
    EXPECT_EQ(P2SCommandFactory::send_p2ps_command(conn.fd, nullptr), nullptr);
}

// Shutting down the write side makes the send fail at once. The log names the 124 bytes that could
// not be written.
TEST(P2SCommandFactorySend, SendOnAClosedSocketFails) {
    LogCapture log("P2SCommandFactory");
    LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    ::shutdown(pair.client, SHUT_WR);
    P2SCommandCountPeerRc count = count_peer_rc();
    EXPECT_EQ(P2SCommandFactory::send_p2s_command(pair.client, &count), nullptr);
    EXPECT_TRUE(log.contains("failed to send 124 bytes of p2s command COUNTPEERRC"));
}
