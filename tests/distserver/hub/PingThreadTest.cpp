// The ping thread against fake ping and tracker servers on 127.0.0.1: the two datagrams as laid
// out, the tracker rules, the cycle, suppression, the local address and the stop.
#include "distserver/hub/PingThread.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "HubTestSupport.h"
#include "common/UniqueFd.h"
#include "support/FakeP2SServer.h"
#include "support/FakeP2SUdpServer.h"
#include "support/LogCapture.h"

using namespace tarn;
using tarn::test::FakeP2SServer;
using tarn::test::FakeP2SUdpServer;
using tarn::test::LogCapture;
using Wire = tarn::test::HubWire;

namespace {

constexpr uint64_t kMiB = 1048576;

// Everything sent before this call has been read by the fake once it returns: a marker datagram
// goes last and datagrams on loopback arrive in order. Returns what came since the previous call.
std::vector<FakeP2SUdpServer::Bytes> drain(const FakeP2SUdpServer& fake) {
    static const FakeP2SUdpServer::Bytes kMarker = {'e', 'n', 'd'};
    // A fresh socket per call, closed by UniqueFd on return.
    const UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(fake.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd.get(), kMarker.data(), kMarker.size(), 0, reinterpret_cast<sockaddr*>(&addr),
             sizeof addr);
    std::vector<FakeP2SUdpServer::Bytes> got;
    // Polls until the newest datagram is this marker.
    EXPECT_TRUE(test::eventually([&] {
        got = fake.datagrams();
        return !got.empty() && got.back() == kMarker;
    }));
    std::vector<FakeP2SUdpServer::Bytes> fresh;
    // Walks back from the datagram before the newest marker to the previous marker or the start,
    // inserting at the front to keep arrival order.
    for (auto it = got.rbegin() + (got.empty() ? 0 : 1); it != got.rend() && *it != kMarker; ++it)
        fresh.insert(fresh.begin(), *it);
    return fresh;
}

// Two fake UDP servers receive the ping datagrams and the tracker reports.
class PingThreadTest : public ::testing::Test, public test::HubFixture {
protected:
    FakeP2SUdpServer ping_server;
    FakeP2SUdpServer tracker;

    PingSettings ping_settings() {
        PingSettings s;
        s.ping_server = HubEndpoint("127.0.0.1", ping_server.port());
        s.tracker = HubEndpoint("127.0.0.1", tracker.port());
        s.upload_port = 8000;
        return s;
    }
    // id serves as both CID and GCID; the peer count is set on the record found by size and CID,
    // since the tracker rules depend on it.
    void add_part_file(const std::string& path, uint64_t size, uint8_t id, int32_t peers) {
        catalogue.add_seedfile(test::make_record(path, size, id, id, settings, true), false);
        catalogue.at(catalogue.find_by_cid(size, test::make_id(id).data()))->m_peer_count = peers;
    }
};

TEST(TrackerReport, DatagramLayout) {
    TrackerReport r;
    r.peer_id = test::kPeerId;
    r.local_ip = 0x0B00000A;  // 10.0.0.11 in network order
    r.upload_port = 8000;
    r.product_version = 0x000500F1;
    r.sequence = 0x01020304;
    r.cid = test::make_id(0xAB, 0x11);
    r.file_size = 0x100000005ull;
    uint8_t buffer[TrackerReport::kBufferSize];
    uint32_t length = sizeof buffer;
    ASSERT_TRUE(r.encode(buffer, length));
    const Wire expected = Wire()
                              .u32(52)
                              .u32(0x01020304)
                              .u8(17)
                              .u32(0)
                              .u8(1)
                              .u32(20)
                              .u8(0xAB)
                              .fill(19, 0x11)
                              .u64(0x100000005ull)
                              .u32(16)
                              .text(test::kPeerId)
                              .u8(10)
                              .u8(0)
                              .u8(0)
                              .u8(11)
                              .u16(8000)
                              .u8(1)
                              .u32(0)
                              .u8(50)
                              .u32(0xF0F0F0F0)
                              .u32(0)
                              .u8(26)
                              .u32(0x000500F1);
    // 91 bytes in all; a 90-byte buffer is refused rather than cut.
    ASSERT_EQ(length, 91u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + length), expected.bytes());
    uint32_t small = 90;
    EXPECT_FALSE(r.encode(buffer, small));
}

// Per the cases, 10 MiB allows up to 500 peers, 50 MiB up to 1000, 150 MiB and 5 GiB up to 2000;
// 20 MiB with 999 is reported, and -1 peers is always reported.
TEST(TrackerRules, FilesWithPlentyOfSourcesAreLeftOut) {
    struct Case {
        uint64_t size;
        int32_t peers;
        bool worth;
    };
    const Case cases[] = {
        {50 * kMiB, 1001, false},  {50 * kMiB, 1000, true},        {150 * kMiB, 1500, true},
        {150 * kMiB, 2001, false}, {5 * 1024 * kMiB, 2001, false}, {5 * 1024 * kMiB, 2000, true},
        {10 * kMiB, 500, true},    {10 * kMiB, 501, false},        {20 * kMiB, 999, true},
        {10 * kMiB, -1, true},     {5 * 1024 * kMiB, -1, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PingThread::is_worth_reporting(c.peers, c.size), c.worth)
            << c.size << " bytes, " << c.peers << " peers";
    }
}

TEST_F(PingThreadTest, LocalAddressIsTheKnownOneOrThatOfAConnectionToTheHub) {
    LogCapture log("PingThread");
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    socklen_t len = sizeof addr;
    // The address was left with port 0, so the kernel chose one; getsockname reads it back, and
    // loopback connects complete through the backlog without accept.
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    PingSettings s = ping_settings();
    s.hub = HubEndpoint("127.0.0.1", ntohs(addr.sin_port));
    {
        PingThread thread(s, context(0));
        // context(0) gives no known address, so fetch_internal_ip connects to the hub and takes
        // the local end of that connection.
        ASSERT_TRUE(thread.fetch_internal_ip());
        EXPECT_TRUE(log.contains("fetched internal ip is 127.0.0.1"));
    }
    // A hub that refuses, and a hub that is not configured: no address.
    listener.reset();
    {
        // With the listener closed, the connect is refused with ECONNREFUSED.
        PingThread thread(s, context(0));
        EXPECT_FALSE(thread.fetch_internal_ip());
        EXPECT_TRUE(log.contains("connect() return -1, server=127.0.0.1, errno=" +
                                 std::to_string(ECONNREFUSED)));
    }
    // An empty host means no hub is configured.
    s.hub = HubEndpoint("", 3076);
    PingThread thread(s, context(0));
    EXPECT_FALSE(thread.fetch_internal_ip());
    EXPECT_TRUE(log.contains("hub server ip not specified, cannot fetch internal ip."));
}

TEST_F(PingThreadTest, PingDatagramCarriesTheSettingsAndTheLocalAddress) {
    PingSettings s = ping_settings();
    s.ping_protocol_version = 49;
    s.product_flag = 4;
    s.product_version = 0x000500F1;
    PingThread thread(s, context(0x0B00000A));
    ASSERT_TRUE(thread.fetch_internal_ip());
    // Protocol version, then the peer id, the local address, the upload port, the product flag and
    // the product version.
    const Wire expected = Wire()
                              .u32(49)
                              .u8(12)
                              .u32(16)
                              .text(test::kPeerId)
                              .u8(10)
                              .u8(0)
                              .u8(0)
                              .u8(11)
                              .u8(0x00)
                              .u8(0xFF)
                              .u8(0x00)
                              .u8(0xFF)
                              .u16(8000)
                              .u32(4)
                              .u32(0x000500F1)
                              .u32(0);
    EXPECT_EQ(thread.encode_ping(), expected.bytes());
}

TEST_F(PingThreadTest, PingEveryCycleAndTheTrackerOnEveryThird) {
    // 1500 peers at 150 MiB is within the limit; 2001 on the next file is not.
    add_part_file("/films/wanted.rmvb", 150 * kMiB, 1, 1500);
    add_part_file("/films/plenty.rmvb", 150 * kMiB + 1, 2, 2001);
    add_files(1, 3);  // complete: announced only when complete files are asked for
    PingThread thread(ping_settings(), context(0x0B00000A));
    const std::vector<uint8_t> ping = thread.encode_ping();
    const UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    LogCapture log("PingThread");
    // Four cycles: the ping goes every cycle, the tracker report on cycles 0 and 3.
    for (int i = 0; i < 4; ++i)
        thread.send_cycle(fd.get(), ping);

    const std::vector<FakeP2SUdpServer::Bytes> pings = drain(ping_server);
    ASSERT_EQ(pings.size(), 4u);
    EXPECT_EQ(pings[3], ping);
    const std::vector<FakeP2SUdpServer::Bytes> announced = drain(tracker);
    ASSERT_EQ(announced.size(), 2u);  // cycles 0 and 3, the wanted part file each time
    const ContentId wanted = test::make_id(1);
    for (const FakeP2SUdpServer::Bytes& d : announced) {
        ASSERT_EQ(d.size(), 91u);
        // The CID sits 18 bytes in: 4 + 4 + 1 + 4 + 1 bytes, then its 4-byte length.
        EXPECT_EQ(std::vector<uint8_t>(d.begin() + 18, d.begin() + 38),
                  std::vector<uint8_t>(wanted.begin(), wanted.end()));
    }
    EXPECT_NE(announced[0], announced[1]);  // a fresh sequence number each time
    // plenty.rmvb is logged as skipped in each tracker cycle.
    EXPECT_EQ(log.count("is enough, so not report it to tracker."), 2u);

    PingSettings all = ping_settings();
    all.report_complete_files = true;
    // report_complete_files adds complete files to the tracker report, so one call sends two
    // datagrams.
    PingThread every(all, context(0x0B00000A));
    every.report_to_tracker(fd.get());
    EXPECT_EQ(drain(tracker).size(), 2u);  // the wanted part file and the complete file
}

TEST_F(PingThreadTest, NothingIsSentWhileReportsAreSuppressed) {
    add_part_file("/films/wanted.rmvb", 150 * kMiB, 1, -1);
    PingSettings s = ping_settings();
    // allow_report_vod_resource = 1 stops both pings and tracker reports, although the file would
    // qualify with -1 peers.
    s.allow_report_vod_resource = 1;
    PingThread thread(s, context(0x0B00000A));
    const UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    for (int i = 0; i < 4; ++i)
        thread.send_cycle(fd.get(), thread.encode_ping());
    EXPECT_TRUE(drain(ping_server).empty());
    EXPECT_TRUE(drain(tracker).empty());
}

TEST_F(PingThreadTest, TrackerNeedsAnExternalAddress) {
    add_part_file("/films/wanted.rmvb", 150 * kMiB, 1, -1);
    // context(0) leaves no external address, and without one nothing is reported.
    PingThread thread(ping_settings(), context(0));
    const UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    thread.report_to_tracker(fd.get());
    EXPECT_TRUE(drain(tracker).empty());
}

TEST_F(PingThreadTest, LocalAddressIsTheKnownOneOrTheLocalEndTowardsTheHub) {
    FakeP2SServer hub;
    PingSettings s = ping_settings();
    s.hub = HubEndpoint("127.0.0.1", hub.port());
    PingThread known(s, context(0x0B00000A));
    ASSERT_TRUE(known.fetch_internal_ip());
    // A known address is used as it is and the hub is never contacted.
    EXPECT_EQ(known.local_ip(), 0x0B00000Au);
    EXPECT_EQ(hub.connection_count(), 0u);

    PingThread asking(s, context(0));
    LogCapture log("PingThread");
    ASSERT_TRUE(asking.fetch_internal_ip());
    EXPECT_EQ(asking.local_ip(), htonl(INADDR_LOOPBACK));
    // The address found through the hub is also recorded as the external address.
    EXPECT_EQ(external_ips(), std::vector<uint32_t>{htonl(INADDR_LOOPBACK)});
    EXPECT_TRUE(log.contains("fetched internal ip is 127.0.0.1"));

    const uint16_t closed = hub.port();
    // Stopped so its port refuses; 111 is ECONNREFUSED on Linux.
    hub.stop();
    s.hub = HubEndpoint("127.0.0.1", closed);
    PingThread failing(s, context(0));
    EXPECT_FALSE(failing.fetch_internal_ip());
    EXPECT_TRUE(log.contains("connect() return -1, server=127.0.0.1, errno=111"));
}

TEST_F(PingThreadTest, StopEndsTheThreadWithinItsWait) {
    PingSettings s = ping_settings();
    s.ping_interval_seconds = 0;  // 300 s
    PingThread thread(s, context(0x0B00000A));
    // An interval of 0 falls back to 300 seconds.
    EXPECT_EQ(thread.interval_seconds(), 300);
    LogCapture log("PingThread");
    ASSERT_TRUE(thread.start());
    // The first ping goes out right after start.
    ASSERT_TRUE(ping_server.wait_for_datagrams(1));
    thread.request_stop();
    // request_stop must end the thread within its 300-second wait, long before the next ping.
    EXPECT_TRUE(test::eventually([&] { return !thread.is_running(); }));
    thread.join();
    // Only the first ping was sent.
    EXPECT_EQ(drain(ping_server).size(), 1u);
    EXPECT_TRUE(log.contains("Ping thread started now, local peerid is [001A2B3C4D5E0000]."));
    EXPECT_TRUE(log.contains("Ping thread stopped!"));
}

}  // namespace
