// The online peer count handler against a fake statistics hub on 127.0.0.1, with its records
// read back by the main thread's pipe reader into a catalogue.
#include "distserver/hub/HubSharedSettings.h"
#include "distserver/hub/QueryPeerRcCountHandler.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/ConfigReader.h"
#include "distserver/event/PipeResultEvent.h"
#include "distserver/hub/HubTestSupport.h"
#include "distserver/hub/PeerCountResult.h"
#include "p2scommand/P2SCommandCountPeerRc.h"
#include "support/FakeP2SServer.h"
#include "support/LogCapture.h"

using namespace tarn;
using namespace tarn::test;

namespace {

// Time-outs for every handler in this file, kept short so the silent-hub case gives up and the
// test moves on within a fraction of a second.
const QueryPeerRcCountHandler::Timeouts kShort{300, 500};

QueryPeerRcCountSettings settings_for(uint16_t port) {
    ConfigReader config;
    config.parse(
        "distserver.query.online.peerrc.count.enabled=1\n"
        "distserver.cid.downtimes.action.queue.empty.waitms=50\n"
        "distserver.stat.hub=127.0.0.1\n"
        "distserver.stat.hub.port=" +
        std::to_string(port) + "\n");
    return QueryPeerRcCountSettings::from_config(config, HubSharedSettings::from_config(config));
}

// The notification pipe as the application has it: the handler writes one end, the main
// thread's reader takes records from the other and applies counts to the catalogue.
class PeerCountFixture : public HubFixture {
public:
    // The pair is non-blocking, so read_pipe on an empty pipe returns instead of hanging the test.
    // Each peer-count record read from it sets the count for its size and CID in the catalogue.
    // The two files added have sizes 1000001 and 1000002, which file(n) relies on.
    PeerCountFixture() {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, m_fds), 0);
        m_reader.register_kind(peer_count_kind([this](const PeerCountResult& r) {
            catalogue.set_peer_count(r.m_file_size, r.m_cid, r.m_count);
        }));
        add_files(2);
    }
    ~PeerCountFixture() {
        ::close(m_fds[0]);
        ::close(m_fds[1]);
    }

    // Called on the handler's thread. Each write is copied under the lock before it goes into the
    // pipe, and send's result is handed back, so the handler sees either the bytes written or -1.
    PipeWriter writer() {
        return [this](const void* data, size_t length) -> int64_t {
            std::lock_guard<std::mutex> guard(m_lock);
            m_writes.emplace_back(static_cast<const char*>(data), length);
            return ::send(m_fds[1], data, length, 0);
        };
    }
    size_t writes() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_writes.size();
    }
    std::string write_at(size_t i) const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_writes.at(i);
    }
    // The main thread's turn: whatever the pipe holds.
    void read_pipe() { m_reader.handle_read(m_fds[0], nullptr); }

    // Finds file n by its size, 1000000+n, and its CID, matching the two files the constructor
    // added.
    SeedFileInfo& file(int n) { return *catalogue.at(catalogue.find_by_cid(1000000 + n, cid(n))); }
    // The array is static so the returned pointer outlives the call. n must be below 8, and each
    // call writes the same value for n again.
    static const uint8_t* cid(int n) {
        static ContentId ids[8];
        ids[n] = make_id(static_cast<uint8_t>(n));
        return ids[n].data();
    }

private:
    // Index 1 is the handler's end and index 0 the reader's.
    int m_fds[2] = {-1, -1};
    PipeResultEvent m_reader;
    mutable std::mutex m_lock;  // guards m_writes: the handler's thread writes
    std::vector<std::string> m_writes;
};

// A refusal is the success byte alone; only a non-zero success byte is followed by the 32-bit
// count.
Bytes count_answer(uint8_t succ, uint32_t count) {
    HubWire w;
    w.u8(succ);
    if (succ != 0)
        w.u32(count);
    return w.bytes();
}

}  // namespace

TEST(QueryPeerRcCountHandler, CountTravelsThroughThePipeIntoThePeerCount) {
    PeerCountFixture f;
    FakeP2SServer hub;
    hub.set_reply("COUNTPEERRC",
                  FakeP2SServer::Reply::p2s_named("COUNTPEERRCRESP", count_answer(1, 42)));
    // The two clocks are set apart so the checks below show which one lands where. The catalogue
    // stamps the count with clock.now, while the wall time of app_clock goes into the command sent
    // to the hub.
    f.clock.now = 1700000000;
    f.app_clock.set_wall(1700000100);
    QueryPeerRcCountHandler handler(settings_for(hub.port()), f.context(0), f.writer(), kShort);
    handler.start();

    const SeedFileInfo& record = f.file(2);
    ASSERT_EQ(record.m_peer_count, -1);
    ASSERT_TRUE(
        handler.query_peerrc_count(record.m_cid.data(), record.m_gcid.data(), record.m_file_size));
    // The handler's thread writes the record. The test waits for it and stops the thread before
    // reading, so no later write can mix into the checks.
    ASSERT_TRUE(eventually([&] { return f.writes() == 1; }));
    handler.request_stop();
    handler.join();

    // The record, byte for byte: type 3, CID, size, count.
    const std::string expected = [&] {
        HubWire w;
        // make_id(2) is the byte 2 followed by 19 zero bytes, and 1000002 is file 2's size.
        w.u32(3).u8(2).fill(19, 0).u64(1000002).u32(42);
        return std::string(w.bytes().begin(), w.bytes().end());
    }();
    EXPECT_EQ(f.write_at(0), expected);

    // Only this read, on the test's thread, changes the catalogue; file 1 was never queried and
    // keeps -1.
    f.read_pipe();
    EXPECT_EQ(f.file(2).m_peer_count, 42);
    EXPECT_EQ(f.file(2).m_peer_count_time, 1700000000u);
    EXPECT_EQ(f.file(1).m_peer_count, -1);

    // What the hub was asked, and the local address it let us see.
    const auto got = hub.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].name, "COUNTPEERRC");
    const ContentId cid = make_id(2);
    const ContentId gcid = make_id(2, 0xEE);
    HubWire params;
    // The peer id with its length of 16, then the wall time of app_clock, 1700000100, rather than
    // the catalogue clock.
    params.u32(16).text(kPeerId).u32(1700000100);
    params.u32(20)
        .bytes(Bytes(cid.begin(), cid.end()))
        .u32(20)
        .bytes(Bytes(gcid.begin(), gcid.end()));
    // The file size, then two single bytes whose values the test pins as sent.
    params.u64(1000002).u8(1).u8(0);
    EXPECT_EQ(got[0].params, params.bytes());
    // The handler passes on the local address of its hub connection, which on loopback is
    // 127.0.0.1.
    EXPECT_EQ(f.external_ips(), std::vector<uint32_t>{inet_addr("127.0.0.1")});
}

TEST(QueryPeerRcCountHandler, NoCountLeavesThePeerCountAsItWas) {
    struct Case {
        const char* what;
        FakeP2SServer::Reply reply;
        const char* logged;
    };
    // In the last case, 0xFFFFFFFF read as a signed count is -1, which the handler rejects like
    // the other failures.
    const Case cases[] = {
        {"hub says no", FakeP2SServer::Reply::p2s_named("COUNTPEERRCRESP", count_answer(0, 0)),
         "succesfully receive stat-hub 'COUNTPEERRCRESP', but m_is_succ=0"},
        {"hub closes", FakeP2SServer::Reply::close_connection(),
         "send cmd 'COUNTPEERRC' to stat-hub failed or can not receive response. "},
        {"hub is silent", FakeP2SServer::Reply::stay_silent(),
         "send cmd 'COUNTPEERRC' to stat-hub failed or can not receive response. "},
        {"negative count",
         FakeP2SServer::Reply::p2s_named("COUNTPEERRCRESP", count_answer(1, 0xFFFFFFFFu)),
         "online peerrc count is -1 on CID="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PeerCountFixture f;
        // A known count of 7 is set first so each failure can be seen to leave it untouched.
        f.catalogue.set_peer_count(1000001, f.cid(1), 7);
        FakeP2SServer hub;
        hub.set_reply("COUNTPEERRC", c.reply);
        QueryPeerRcCountHandler handler(settings_for(hub.port()), f.context(), f.writer(), kShort);
        LogCapture log("QueryPeerRcCountHandler");

        QueryPeerRcCountHandler::CIDDownTimesCmd action;
        action.cid = make_id(1);
        action.gcid = make_id(1, 0xEE);
        action.file_size = 1000001;
        // count_peer_resources runs on the test's thread without start(), and returns -1 in every
        // case.
        EXPECT_EQ(handler.count_peer_resources(action), -1);
        EXPECT_EQ(f.writes(), 0u);
        // Reading the empty non-blocking pipe must leave the catalogue unchanged.
        f.read_pipe();
        EXPECT_EQ(f.file(1).m_peer_count, 7);
        EXPECT_TRUE(log.contains(c.logged)) << log.all();
    }
}

TEST(QueryPeerRcCountHandler, UnreachableHubIsLoggedAndNothingIsWritten) {
    PeerCountFixture f;
    // The fake server is destroyed at the end of the block, so nothing listens on its port and the
    // connect fails.
    uint16_t closed_port = 0;
    {
        FakeP2SServer gone;
        closed_port = gone.port();
    }
    QueryPeerRcCountHandler handler(settings_for(closed_port), f.context(), f.writer(), kShort);
    LogCapture log("QueryPeerRcCountHandler");
    QueryPeerRcCountHandler::CIDDownTimesCmd action;
    action.cid = make_id(1);
    action.gcid = make_id(1, 0xEE);
    action.file_size = 1000001;
    EXPECT_EQ(handler.count_peer_resources(action), -1);
    EXPECT_EQ(f.writes(), 0u);
    EXPECT_TRUE(log.contains("connect stat hub(127.0.0.1) failed.")) << log.all();
    EXPECT_TRUE(
        log.contains("send 'COUNTPEERRC' cmd to stat-hub failed on CID=01" + std::string(38, '0')));
}

// An empty config yields the defaults checked here.
TEST(QueryPeerRcCountHandler, DisabledByDefaultQueuesNothingAndItsThreadEndsAtOnce) {
    ConfigReader config;
    const QueryPeerRcCountSettings settings =
        QueryPeerRcCountSettings::from_config(config, HubSharedSettings::from_config(config));
    EXPECT_FALSE(settings.enabled);
    EXPECT_EQ(settings.queue_capacity, 512);
    EXPECT_EQ(settings.stat_hub.port, 3076);

    HubFixture f;
    // No writer is given, since a disabled handler writes nothing.
    QueryPeerRcCountHandler handler(settings, f.context(), nullptr);
    LogCapture log("QueryPeerRcCountHandler");
    const ContentId id = [] {
        ContentId c;
        c.fill(9);
        return c;
    }();
    // Refused while disabled, so nothing is queued.
    EXPECT_FALSE(handler.query_peerrc_count(id.data(), id.data(), 100));
    EXPECT_EQ(handler.queue_size(), 0);
    // The thread logs that it will not run and ends by itself.
    handler.start();
    handler.join();  // returns without a stop request
    EXPECT_TRUE(
        log.contains("query peerRc count processing disabled, so query handler will not run!"));
}

TEST(QueryPeerRcCountHandler, InvalidArgumentsAreRefused) {
    HubFixture f;
    // Port 1 is never contacted: the handler is not started, so accepted queries only go onto the
    // queue.
    QueryPeerRcCountHandler handler(settings_for(1), f.context(), nullptr);
    LogCapture log("QueryPeerRcCountHandler");
    ContentId id;
    id.fill(3);
    const ContentId zero{};
    // A null CID, a GCID of zero bytes and a zero size are each refused and logged once.
    EXPECT_FALSE(handler.query_peerrc_count(nullptr, id.data(), 100));
    EXPECT_FALSE(handler.query_peerrc_count(id.data(), zero.data(), 100));
    EXPECT_FALSE(handler.query_peerrc_count(id.data(), id.data(), 0));
    EXPECT_EQ(log.count("invalid parameters in query_peerrc_count() function!"), 3u);
    EXPECT_TRUE(handler.query_peerrc_count(id.data(), id.data(), 100));
    // With no thread running, the accepted query stays on the queue.
    EXPECT_EQ(handler.queue_size(), 1);
}
