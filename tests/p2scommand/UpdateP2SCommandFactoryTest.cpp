// The update monitor's exchange with the update server: QUERYVER out, QUERYVERRESP back, and
// nothing else accepted.
#include "p2scommand/UpdateP2SCommandFactory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "P2STestHelpers.h"
#include "p2scommand/P2SCommandQueryVer.h"
#include "p2scommand/P2SCommandQueryVerResp.h"
#include "support/FakeP2SServer.h"
#include "support/LogCapture.h"

using namespace tarn;
using tarn::test::FakeP2SServer;
using tarn::test::LogCapture;
using tarn::test::hub::Bytes;
using tarn::test::hub::Wire;

namespace {

// A successful QUERYVERRESP body with one entry offering `version`: size 2048, package id 103, and
// 20-byte cid and gcid. It uses the same layout the decode tests pin down.
Bytes offer(const std::string& version) {
    return Wire()
        .u8(1)
        .u32(1)
        .u32(0)
        .str(version)
        .str("http://127.0.0.1/setup.sh")
        .u32(2048)
        .str("setup.sh")
        .u32(103)
        .u32(20)
        .fill(20, 0xC1)
        .u32(20)
        .fill(20, 0x61)
        .bytes();
}

// Connects, exchanges one QUERYVER with `timeout_ms`, closes.
std::unique_ptr<P2SCommand> query(const FakeP2SServer& server, int timeout_ms = 2000) {
    // Opens its own loopback TCP connection to the fake server and hands the descriptor to
    // send_p2s_command. That call sends the command and waits up to `timeout_ms` for an answer,
    // giving nullptr on any failure in the cases below. The socket is closed here once the call
    // returns.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    P2SCommandQueryVer cmd("0123456789ABCDEF", "1.0.0.1");
    auto resp = UpdateP2SCommandFactory::send_p2s_command(fd, &cmd, timeout_ms);
    ::close(fd);
    return resp;
}

}  // namespace

TEST(UpdateP2SCommandFactory, QueryAndOffer) {
    LogCapture log("UpdateP2SCommandFactory");
    FakeP2SServer server;
    // Requests of type kTypeId get a typed reply of type 202 carrying the offer. The request's tag
    // is later expected to equal the value given here.
    server.set_reply(P2SCommandQueryVer::kTypeId,
                     FakeP2SServer::Reply::p2s_typed(202, offer("1.0.0.2"), 0x5EBE3F5B));
    auto resp = query(server);
    ASSERT_NE(resp, nullptr);
    auto& offered = dynamic_cast<P2SCommandQueryVerResp&>(*resp);
    EXPECT_EQ(offered.m_is_succ, 1);
    ASSERT_EQ(offered.m_entries.size(), 1u);
    EXPECT_EQ(offered.m_entries[0].version, "1.0.0.2");
    EXPECT_EQ(offered.m_entries[0].url, "http://127.0.0.1/setup.sh");
    EXPECT_EQ(offered.m_entries[0].file_name, "setup.sh");

    const auto got = server.received();
    ASSERT_EQ(got.size(), 1u);
    // The request goes out with protocol version 50 and type 201.
    EXPECT_EQ(got[0].version, 50);
    EXPECT_EQ(got[0].type_id, 201);
    EXPECT_EQ(got[0].tag, 0x5EBE3F5Bu);
    // The QUERYVER parameters in wire order: peer id, u32 13, package id 103, client version,
    // platform string, then u32 1.
    EXPECT_EQ(got[0].params, Wire()
                                 .str("0123456789ABCDEF")
                                 .u32(13)
                                 .u32(103)
                                 .str("1.0.0.1")
                                 .str("windows")
                                 .u32(1)
                                 .bytes());
    // This sender keeps quiet about a successful send.
    EXPECT_FALSE(log.contains("successfully"));
}

TEST(UpdateP2SCommandFactory, AnythingButQueryVerRespIsRefused) {
    struct Case {
        const char* what;
        FakeP2SServer::Reply reply;
        std::string log;
    };
    // Dropping the last gcid byte makes the offer one byte short, so it decodes as a failure.
    Bytes cut = offer("1");
    cut.pop_back();
    const Case cases[] = {
        {"named answer", FakeP2SServer::Reply::p2s_named("COUNTPEERRCRESP", {1}),
         "failed to create p2s command by cmdname 'COUNTPEERRCRESP'."},
        {"name length 64", FakeP2SServer::Reply::p2s_named(std::string(64, 'Q'), {1}),
         "invalid command name length: 64"},
        {"other type", FakeP2SServer::Reply::p2s_typed(2014, {1}),
         "failed to create p2s command by cmd-typeid: 2014"},
        {"version 51", FakeP2SServer::Reply::p2s_named("X", {1}, 51),
         "invalid p2s protocol version: 51"},
        {"cut offer", FakeP2SServer::Reply::p2s_typed(202, cut),
         "command 'QUERYVERRESP' decode_parameters() failed."},
        {"silent", FakeP2SServer::Reply::stay_silent(),
         "failed to receive p2s command header, ret=-1, errno=" + std::to_string(ETIMEDOUT)},
        {"closed", FakeP2SServer::Reply::close_connection(),
         "failed to receive p2s command header, ret=0, errno=0"},
    };
    // A 100 ms timeout keeps the silent case short. It surfaces as ret -1 with ETIMEDOUT, while a
    // closed connection reads as ret 0 with errno 0.
    for (const Case& c : cases) {
        LogCapture log("UpdateP2SCommandFactory");
        FakeP2SServer server;
        server.set_default_reply(c.reply);
        EXPECT_EQ(query(server, 100), nullptr) << c.what;
        EXPECT_TRUE(log.contains(c.log)) << c.what;
    }
}
