// The upload port's listener, the peer-socket handler's settings and the NAT probe.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <map>
#include <memory>
#include <vector>

#include "common/ConfigReader.h"
#include "distserver/event/EventLoop.h"
#include "distserver/upload/ConnectResultNotify.h"
#include "distserver/upload/P2PEventHandler.h"
#include "distserver/upload/P2PSessionManager.h"
#include "distserver/upload/UploadSchedulePolicy.h"
#include "distserver/upload/UploadServerMonitor.h"
#include "distserver/upload/UploadSettings.h"
#include "support/CatalogueTestSupport.h"
#include "support/FakeEventServer.h"
#include "support/LogCapture.h"
#include "support/NoFreeDescriptors.h"
#include "support/TempDir.h"
#include "support/UploadTestContext.h"
#include "support/WireHelpers.h"

namespace tarn {
namespace {

using test::FakeEventServer;

int listen_loopback(uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    EXPECT_EQ(0, ::listen(fd, 16));
    EXPECT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len));
    port = ntohs(a.sin_port);
    return fd;
}

int connect_loopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// True when the server side closed the connection (the client reads end of stream).
bool closed_by_server(int client) {
    char c;
    return ::recv(client, &c, 1, 0) == 0;
}

// A peer's HANDSHAKE for the film of GCID make_id(0x22, 0xEE) of `size` bytes, then
// `requests` REQUESTs of 4096 bytes each from the start, in the version 54 framing.
test::Wire handshake_and_requests(uint64_t size, int requests) {
    const ContentId gcid = test::make_id(0x22, 0xEE);
    test::Wire handshake;
    handshake.u8(100).u32(7).u8(1).u32(20).text(std::string(gcid.begin(), gcid.end()));
    handshake.u64(size).u8(0).u32(16).text("00112233445566AA").u32(9).text("127.0.0.1");
    handshake.u32(3077).u32((5u << 16) | 2);
    std::vector<test::Wire> bodies{handshake};
    for (int i = 0; i < requests; ++i) {
        test::Wire request;
        request.u8(106).u8(1).u64(uint64_t(i) * 4096).u64(4096).u32(0);
        bodies.push_back(request);
    }
    test::Wire stream;
    for (const test::Wire& body : bodies) {
        stream.u32(54).u32(static_cast<uint32_t>(body.bytes().size()));
        stream.text(std::string(body.bytes().begin(), body.bytes().end()));
    }
    return stream;
}

// A send-file worker's report of one 4096-byte packet sent on `fd`.
SendFileResult packet_sent(int fd) {
    SendFileResult result;
    result.m_socket = static_cast<uint32_t>(fd);
    result.m_peer_ip = htonl(INADDR_LOOPBACK);
    result.m_result = 1;
    result.m_envelope_sent = 22;
    result.m_data_sent = 4096;
    return result;
}

class ListenerTest : public ::testing::Test {
protected:
    ListenerTest()
        : m_lists(m_up.settings),
          m_manager(m_lists, nullptr),
          m_handler(m_up.settings, m_manager, m_server),
          m_monitor(m_manager, m_handler, m_up.policy, m_up.context) {
        m_monitor.set_event_server(&m_server);
        m_listen_fd = listen_loopback(m_port);
    }
    ~ListenerTest() override {
        ::close(m_listen_fd);
        for (int fd : m_clients) {
            ::close(fd);
        }
    }
    int client() {
        m_clients.push_back(connect_loopback(m_port));
        return m_clients.back();
    }
    // A new peer (the last of m_clients) that sends `stream`, accepted and read by the
    // handler; the server side's socket.
    int peer_that_sends(const test::Wire& stream) {
        const int c = client();
        EXPECT_EQ(m_monitor.handle_read(m_listen_fd, nullptr), 1);
        const int fd = m_server.registered.rbegin()->first;
        EXPECT_EQ(ssize_t(stream.bytes().size()),
                  ::send(c, stream.bytes().data(), stream.bytes().size(), 0));
        m_handler.handle_read(fd, nullptr);
        return fd;
    }

    test::UploadTestContext m_up;
    FakeEventServer m_server;
    PeerLists m_lists;
    P2PSessionManager m_manager;
    P2PEventHandler m_handler;
    UploadServerMonitor m_monitor;
    int m_listen_fd = -1;
    uint16_t m_port = 0;
    std::vector<int> m_clients;
};

TEST_F(ListenerTest, AcceptedPeerGetsASessionAReadRegistrationAndASendBuffer) {
    client();
    client();
    EXPECT_EQ(m_monitor.handle_read(m_listen_fd, nullptr), 2);
    ASSERT_EQ(m_manager.size(), 2u);
    ASSERT_EQ(m_server.registered.size(), 2u);
    for (const auto& [fd, reg] : m_server.registered) {
        EXPECT_EQ(reg.first, EV_READ);
        EXPECT_EQ(reg.second, 12000);
        ASSERT_NE(m_manager.find(fd), nullptr);
        EXPECT_EQ(m_manager.find(fd)->get_remote_addr(), htonl(INADDR_LOOPBACK));
        EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        int size = 0;
        socklen_t len = sizeof size;
        ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len);
        EXPECT_GE(size, UploadServerMonitor::kMinSendBufferBytes);
    }
}

TEST_F(ListenerTest, RefusedByThePolicyIsClosed) {
    m_up.policy.allow = false;
    const int c = client();
    EXPECT_EQ(m_monitor.handle_read(m_listen_fd, nullptr), 0);
    EXPECT_EQ(m_manager.size(), 0u);
    EXPECT_TRUE(closed_by_server(c));
}

TEST_F(ListenerTest, OneAddressHoldsNoMoreSessionsThanItsLimit) {
    m_up.settings.max_connections_per_address = 2;
    test::LogCapture log("UploadServerMonitor");
    const int a = client();
    client();
    const int c = client();
    EXPECT_EQ(m_monitor.handle_read(m_listen_fd, nullptr), 2);
    EXPECT_EQ(m_manager.size(), 2u);
    EXPECT_TRUE(closed_by_server(c));
    EXPECT_TRUE(
        log.contains("1 peer connection(s) refused: their address already held "
                     "distserver.max.connections.per.address=2 sessions (the last from "
                     "127.0.0.1)"));
    // Once one of them ends, the address may connect again.
    ::shutdown(a, SHUT_WR);
    m_handler.handle_read(m_server.registered.begin()->first, nullptr);
    ASSERT_EQ(m_manager.size(), 1u);
    client();
    EXPECT_EQ(m_monitor.handle_read(m_listen_fd, nullptr), 1);
    EXPECT_EQ(m_manager.size(), 2u);
}

TEST_F(ListenerTest, SocketTheEventServerRefusesIsClosedAndGetsNoSession) {
    m_server.refuse = true;
    const int c = client();
    EXPECT_EQ(m_monitor.handle_read(m_listen_fd, nullptr), 0);
    EXPECT_EQ(m_manager.size(), 0u);
    EXPECT_TRUE(closed_by_server(c));
}

TEST_F(ListenerTest, SessionTheManagerRefusesIsReleasedAndItsSocketClosedAndUnregistered) {
    const int c = client();
    // The next descriptor the process gets is the lowest free one: occupy the manager's slot
    // for it with a stale session, so that adding the new one fails.
    const int next_fd = ::dup(0);
    ::close(next_fd);
    auto stale = std::make_unique<P2PSession>(next_fd, 1, m_up.context);
    ASSERT_TRUE(m_manager.add(stale));
    EXPECT_EQ(m_monitor.handle_read(m_listen_fd, nullptr), 0);
    EXPECT_TRUE(closed_by_server(c));
    EXPECT_EQ(m_manager.size(), 1u);
    EXPECT_EQ(m_manager.find(next_fd)->get_remote_addr(), 1u);
    EXPECT_EQ(m_server.registered.count(next_fd), 0u);
    EXPECT_EQ(m_server.closed, std::vector<int>{next_fd});
}

TEST_F(ListenerTest, OutOfDescriptorsTheWaitingPeersAreClosed) {
    const int a = client();
    const int b = client();
    test::NoFreeDescriptors no_more;
    ASSERT_TRUE(no_more.active());
    const int taken = m_monitor.handle_read(m_listen_fd, nullptr);
    no_more.restore();

    EXPECT_EQ(taken, 0);
    EXPECT_EQ(m_manager.size(), 0u);
    EXPECT_TRUE(closed_by_server(a));
    EXPECT_TRUE(closed_by_server(b));
    // The spare came back, and with descriptors to spare peers are taken on again.
    client();
    EXPECT_EQ(m_monitor.handle_read(m_listen_fd, nullptr), 1);
    EXPECT_EQ(m_manager.size(), 1u);
}

TEST_F(ListenerTest, ListeningSocketErrorStopsTheLoop) {
    m_monitor.handle_error(m_listen_fd, nullptr);
    EXPECT_TRUE(m_server.exited);
}

TEST(P2PEventHandlerTest, TimeoutsFromConfiguration) {
    struct Case {
        const char* text;
        int read, send, probe;
    };
    const Case cases[] = {
        {"", 12000, 10000, 5000},
        {"distserver.peer.read.timeout.ms=3000\ndistserver.peer.send.timeout.ms=2000\n"
         "distserver.connect.peer.timeout.ms=1000\n",
         3000, 2000, 1000},
        {"distserver.peer.read.timeout.ms=0\n", 12000, 10000, 5000},
    };
    FakeEventServer server;
    for (const Case& c : cases) {
        ConfigReader config;
        config.parse(c.text);
        const UploadSettings settings = UploadSettings::from_config(config);
        PeerLists lists(settings);
        P2PSessionManager manager(lists, nullptr);
        P2PEventHandler h(settings, manager, server);
        EXPECT_EQ(h.read_timeout_ms(), c.read) << c.text;
        EXPECT_EQ(h.send_timeout_ms(), c.send) << c.text;
        EXPECT_EQ(h.probe_timeout_ms(), c.probe) << c.text;
    }
}

TEST_F(ListenerTest, PeerThatClosesIsRemovedAndItsSocketClosed) {
    const int c = client();
    ASSERT_EQ(m_monitor.handle_read(m_listen_fd, nullptr), 1);
    const int fd = m_server.registered.begin()->first;
    ::shutdown(c, SHUT_WR);
    m_handler.handle_read(fd, nullptr);
    EXPECT_EQ(m_manager.find(fd), nullptr);
    EXPECT_EQ(m_server.closed, std::vector<int>{fd});
    EXPECT_TRUE(closed_by_server(c));
}

// A session that ends while a send-file worker writes to its socket, whether the peer went, a
// command was refused or the socket could not be registered again: the socket must stay open
// and the session alive until the worker's result arrives, so that the descriptor is not
// reused under the worker and the bytes it sent still count. Then both go.
TEST_F(ListenerTest, PeerGoneWhileAWorkerWritesIsClosedWhenTheResultArrives) {
    constexpr uint64_t kSize = 100000;
    test::TestClock clock;
    test::TempDir dir;
    ASSERT_TRUE(m_up.catalogue.add_seedfile(
        test::make_record(dir.write("a.rmvb", std::string(kSize, 'a')), kSize, 0x11, 0x22,
                          test::make_settings(clock)),
        false));
    m_up.policy.max_upload_bytes = 10 * kSize;
    const test::Wire stream = handshake_and_requests(kSize, 1);

    const char* ways[] = {"peer closes", "socket error", "command refused", "no registration"};
    for (const char* way : ways) {
        SCOPED_TRACE(way);
        m_server.closed.clear();
        const int fd = peer_that_sends(stream);
        const int c = m_clients.back();
        P2PSession* session = m_manager.find(fd);
        ASSERT_NE(session, nullptr);
        // The pool's workers are not running: the request waits in its queue for good.
        ASSERT_TRUE(session->is_waiting_sendfile_ret());

        const std::string how = way;
        if (how == "peer closes") {
            ::shutdown(c, SHUT_WR);
            m_handler.handle_read(fd, nullptr);
        } else if (how == "socket error") {
            m_handler.handle_error(fd, nullptr);
        } else if (how == "command refused") {
            EXPECT_EQ(-1, m_handler.rearm_after_requests(fd, *session, -1));
        } else {
            m_server.refuse = true;
            EXPECT_EQ(-1, m_handler.rearm_after_requests(fd, *session, 1));
            m_server.refuse = false;
        }
        EXPECT_EQ(m_manager.find(fd), session);
        EXPECT_TRUE(m_server.closed.empty());
        EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "closed under the worker";

        const uint64_t uploaded = m_up.stat.m_all.m_p2p50_uploaded;
        m_handler.on_sendfile_result(packet_sent(fd));
        EXPECT_EQ(m_manager.find(fd), nullptr);
        EXPECT_EQ(m_server.closed, std::vector<int>{fd});
        EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
        EXPECT_EQ(m_up.stat.m_all.m_p2p50_uploaded, uploaded + 4096);
    }
    EXPECT_EQ(m_up.catalogue.at(0)->m_stat.m_total_p2p50_uploaded, std::size(ways) * 4096);
}

// A request held back by its peer's cap goes when the cap allows it again, on the millisecond:
// the loop's own time-outs (which this fake never delivers) have a one-second grain, so a
// millisecond timer of the loop wakes it. A session that ends while it sleeps leaves no wake-up
// behind.
TEST_F(ListenerTest, CappedRequestWakesWhenItsBudgetAllowsIt) {
    constexpr uint64_t kSize = 100000;
    test::TestClock clock;
    test::TempDir dir;
    const std::string film = dir.write("a.rmvb", std::string(kSize, 'a'));
    dir.write("a.rmvb.conf", "distfiles.upload.speed.max.kb=64\n");  // the film's own settings
    ASSERT_TRUE(m_up.dyna.add(film, false));
    ASSERT_TRUE(m_up.catalogue.add_seedfile(
        test::make_record(film, kSize, 0x11, 0x22, test::make_settings(clock)), false));
    m_up.policy.max_upload_bytes = 10 * kSize;
    const test::Wire stream = handshake_and_requests(kSize, 2);

    for (const bool close_while_asleep : {false, true}) {
        SCOPED_TRACE(close_while_asleep ? "closed while asleep" : "woken");
        const int fd = peer_that_sends(stream);
        P2PSession* session = m_manager.find(fd);
        ASSERT_NE(session, nullptr);
        ASSERT_TRUE(session->is_waiting_sendfile_ret());  // the first request goes at once

        m_handler.on_sendfile_result(packet_sent(fd));
        // 4096 bytes at 64 KB/s: the second request waits about 62 ms.
        ASSERT_TRUE(session->is_over_limit());
        ASSERT_FALSE(session->is_waiting_sendfile_ret());
        EXPECT_EQ(m_handler.sleeping_sessions(), 1u);
        ASSERT_EQ(m_server.timers.size(), 1u) << "no wake-up timer in the loop";
        const uint64_t timer = m_server.timers.begin()->first;
        const int delay_ms = m_server.timers.begin()->second.first;
        EXPECT_GT(delay_ms, 0);
        EXPECT_LT(delay_ms, 1000);

        if (close_while_asleep) {
            m_handler.handle_error(fd, nullptr);
            EXPECT_EQ(m_manager.find(fd), nullptr);
            EXPECT_EQ(m_handler.sleeping_sessions(), 0u);
            EXPECT_TRUE(m_server.timers.empty()) << "the wake-up outlived its session";
            continue;
        }
        // Its time comes.
        m_up.clock.set_steady_us(m_up.clock.steady_us() + uint64_t(delay_ms) * 1000);
        m_server.fire_timer(timer);
        EXPECT_FALSE(session->is_over_limit());
        EXPECT_TRUE(session->is_waiting_sendfile_ret()) << "the second request did not go";
        EXPECT_EQ(m_handler.sleeping_sessions(), 0u);
        m_handler.on_sendfile_result(packet_sent(fd));
        m_handler.close_session(fd);
    }
}

// Peers driven by a real event server, whose one-shot registrations are gone by the time a
// handler runs: the handler must know which of its sockets are still registered.
class RealLoopTest : public ::testing::TestWithParam<bool> {
protected:
    RealLoopTest()
        : m_server(std::make_unique<EventLoop>(GetParam() ? EventLoop::Mechanism::Epoll
                                                          : EventLoop::Mechanism::Select)),
          m_lists(m_up.settings),
          m_manager(m_lists, nullptr),
          m_handler(m_up.settings, m_manager, *m_server),
          m_monitor(m_manager, m_handler, m_up.policy, m_up.context) {
        m_monitor.set_event_server(m_server.get());
        m_listen_fd = listen_loopback(m_port);
        // Another registered socket, as under load: a loop with nothing registered ignores
        // every removal quietly.
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, m_bystander));
        event_info info;
        info.callback = &m_bystander_handler;
        EXPECT_TRUE(m_server->add_event(m_bystander[0], EV_READ | EV_PERSIST, &info));
    }
    ~RealLoopTest() override {
        m_server->notify_fd_closed(m_bystander[0]);
        ::close(m_bystander[0]);
        ::close(m_bystander[1]);
        ::close(m_listen_fd);
        if (m_client >= 0)
            ::close(m_client);
    }
    void process() { m_server->process_events(); }
    // The socket of the one session.
    int accepted_fd() const {
        for (int fd = 3; fd < 4096; ++fd) {
            if (m_manager.find(fd) != nullptr)
                return fd;
        }
        return -1;
    }
    bool in_loop(int fd) const { return m_server->is_registered(fd); }
    // Runs the loop until `done` holds; false at the deadline.
    template <class Condition>
    bool run_until(Condition done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            process();
        return done();
    }

    test::UploadTestContext m_up;
    std::unique_ptr<EventLoop> m_server;
    PeerLists m_lists;
    P2PSessionManager m_manager;
    P2PEventHandler m_handler;
    UploadServerMonitor m_monitor;
    int m_listen_fd = -1;
    uint16_t m_port = 0;
    int m_client = -1;
    int m_bystander[2] = {-1, -1};
    DefaultEventCallBack m_bystander_handler;
};

INSTANTIATE_TEST_SUITE_P(Backends, RealLoopTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "Epoll" : "Select";
                         });

// A peer that goes while a worker writes to its socket, in each way a loop reports it: the
// handler stops waiting for the socket without asking the loop to remove a registration that
// its dispatch already removed, and closes it when the result arrives.
TEST_P(RealLoopTest, PeerGoneWhileAWorkerWritesLeavesNoStrayRemoval) {
    constexpr uint64_t kSize = 100000;
    test::TestClock clock;
    test::TempDir dir;
    ASSERT_TRUE(m_up.catalogue.add_seedfile(
        test::make_record(dir.write("a.rmvb", std::string(kSize, 'a')), kSize, 0x11, 0x22,
                          test::make_settings(clock)),
        false));
    m_up.policy.max_upload_bytes = 10 * kSize;
    const test::Wire stream = handshake_and_requests(kSize, 2);
    const std::string server_log = "EventLoop";

    for (const char* way : {"peer closes", "peer resets", "urgent byte"}) {
        SCOPED_TRACE(way);
        test::LogCapture log(server_log, log4cplus::WARN_LOG_LEVEL);
        m_client = connect_loopback(m_port);
        ASSERT_EQ(m_monitor.handle_read(m_listen_fd, nullptr), 1);
        ASSERT_EQ(ssize_t(stream.bytes().size()),
                  ::send(m_client, stream.bytes().data(), stream.bytes().size(), 0));
        const int fd = accepted_fd();
        P2PSession* session = m_manager.find(fd);
        ASSERT_NE(session, nullptr);
        // The pool's workers are not running: a request waits in its queue until the test
        // answers for the worker. After the first answer the second request goes, and the
        // socket is watched for the peer's next command meanwhile.
        ASSERT_TRUE(run_until([&] { return session->is_waiting_sendfile_ret(); }));
        m_handler.on_sendfile_result(packet_sent(fd));
        ASSERT_TRUE(session->is_waiting_sendfile_ret());
        ASSERT_TRUE(in_loop(fd)) << "no read registration while the worker writes";

        if (std::string(way) == "peer resets") {
            linger l{1, 0};
            ::setsockopt(m_client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        if (std::string(way) == "urgent byte")
            ASSERT_EQ(1, ::send(m_client, "!", 1, MSG_OOB));
        else
            ::close(std::exchange(m_client, -1));
        // Gone from the loop, the socket still open for the worker.
        ASSERT_TRUE(run_until([&] { return !in_loop(fd); }));
        process();
        EXPECT_EQ(m_manager.find(fd), session);
        EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "closed under the worker";

        m_handler.on_sendfile_result(packet_sent(fd));
        EXPECT_EQ(m_manager.find(fd), nullptr);
        EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
        EXPECT_FALSE(log.contains("no such fd found")) << log.all();
        if (m_client >= 0)
            ::close(std::exchange(m_client, -1));
    }
}

// The probe driven by the real event server, against a port that listens and one that does not.
class NatProbeTest : public ::testing::Test {
protected:
    NatProbeTest()
        : m_lists(m_up.settings),
          m_manager(m_lists, nullptr),
          m_handler(m_up.settings, m_manager, m_server),
          m_probe(m_manager, m_handler, m_server, 5000) {
        m_handler.set_connect_notify(&m_probe);
    }
    // A session for a socket of ours, standing for an accepted peer at 127.0.0.1.
    void add_peer_session() {
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, m_pair));
        auto s = std::make_unique<P2PSession>(m_pair[0], htonl(INADDR_LOOPBACK), m_up.context);
        m_session = s.get();
        ASSERT_TRUE(m_manager.add(s));
    }
    // Runs the loop until the probe is over.
    bool run_probe() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (m_probe.probe_count() > 0 && std::chrono::steady_clock::now() < deadline) {
            m_server.process_events();
        }
        return m_probe.probe_count() == 0;
    }
    ~NatProbeTest() override { ::close(m_pair[1]); }

    test::UploadTestContext m_up;
    EventLoop m_server{EventLoop::Mechanism::Select};
    PeerLists m_lists;
    P2PSessionManager m_manager;
    P2PEventHandler m_handler;
    ConnectResultNotify m_probe;
    int m_pair[2] = {-1, -1};
    P2PSession* m_session = nullptr;
};

TEST_F(NatProbeTest, PeerAcceptingOnTheProbePortIsNotBehindNat) {
    uint16_t port = 0;
    const int listener = listen_loopback(port);
    m_probe.set_probe_port(port);
    add_peer_session();
    ASSERT_TRUE(m_probe.start_probe(*m_session));
    ASSERT_TRUE(run_probe());
    uint8_t nated = 9;
    ASSERT_TRUE(m_lists.nat_types().get(htonl(INADDR_LOOPBACK), nated));
    EXPECT_EQ(nated, 0);
    ::close(listener);
}

TEST_F(NatProbeTest, PeerRefusingTheProbeIsBehindNat) {
    uint16_t port = 0;
    ::close(listen_loopback(port));  // a port nobody listens on any more
    m_probe.set_probe_port(port);
    add_peer_session();
    // A non-blocking connect on Linux reports the refusal later, through the event server.
    ASSERT_TRUE(m_probe.start_probe(*m_session));
    ASSERT_TRUE(run_probe());
    uint8_t nated = 9;
    ASSERT_TRUE(m_lists.nat_types().get(htonl(INADDR_LOOPBACK), nated));
    EXPECT_EQ(nated, 1);
}

TEST_F(NatProbeTest, SilentPeerIsBehindNatAtTheTimeout) {
    uint16_t port = 0;
    const int listener = listen_loopback(port);
    m_probe.set_probe_port(port);
    add_peer_session();
    ASSERT_TRUE(m_probe.start_probe(*m_session));
    ASSERT_EQ(m_probe.probe_count(), 1u);
    // The time-out the event server would deliver after 5000 ms without an answer.
    int fd = -1;
    for (int candidate = 3; candidate < 1024 && fd < 0; ++candidate) {
        if (m_server.is_registered(candidate)) {
            fd = candidate;
        }
    }
    ASSERT_GE(fd, 0);
    m_probe.handle_timeout(fd, nullptr);
    EXPECT_EQ(m_probe.probe_count(), 0u);
    uint8_t nated = 9;
    ASSERT_TRUE(m_lists.nat_types().get(htonl(INADDR_LOOPBACK), nated));
    EXPECT_EQ(nated, 1);
    ::close(listener);
}

}  // namespace
}  // namespace tarn
