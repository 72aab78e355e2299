// The admin connections on the event server, driven by hand: an answer larger than the socket
// takes is finished on writable events, a command the port does not take ends the connection,
// a time-out ends it too; and the report of deleted files to a cid-list server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "AdminHandlerFixture.h"
#include "AdminTestSupport.h"
#include "admincommand/AdminCmdDeleteFiles.h"
#include "admincommand/AdminCmdQueryListResp.h"
#include "admincommand/AdminCommandFactory.h"
#include "distserver/admin/AdminClientEventHandler.h"
#include "distserver/admin/AdminServerEvent.h"
#include "distserver/admin/DeletedFilesReporter.h"
#include "distserver/admin/SideFileChecker.h"
#include "distserver/event/IOEventServer.h"
#include "support/FakeEventServer.h"
#include "support/LogCapture.h"
#include "support/LoopbackTcpServer.h"
#include "support/NoFreeDescriptors.h"

namespace tarn {
namespace {

using test::Bytes;
using test::FakeEventServer;
using test::Wire;

// A request of type 101 whose answer is decoded as a query-list response. The selector byte
// follows the type; the tests use 1 to list the catalogue and 0 to ask by a path.
Bytes query_frame(uint8_t by_what) {
    return test::frame_of(Wire().u16(101).u8(by_what).id(0).u64(0).bytes());
}

// A short send fails the test instead of leaving part of a frame unsent.
void send_bytes(int fd, const Bytes& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::send(fd, bytes.data(), bytes.size(), 0));
}

// Everything readable now, without waiting.
Bytes drain(int fd) {
    // With MSG_DONTWAIT, recv returns -1 once nothing is buffered and 0 once the peer has closed.
    // Either ends the loop, so an empty result does not tell the two apart.
    Bytes out;
    uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return out;
        out.insert(out.end(), buf, buf + n);
    }
}

// A non-blocking listener on 127.0.0.1 with a kernel-chosen port, whose address `a` gets; -1
// when it cannot be made.
int loopback_listener(sockaddr_in& a) {
    // SOCK_NONBLOCK lets the accept loop under test stop when the queue is empty instead of
    // blocking. Port 0 in the zeroed address asks the kernel for a free port, which getsockname
    // writes back into `a`.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    a = sockaddr_in{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // If socket failed, bind fails on -1, so -1 is still returned. The backlog of 8 holds the
    // three connections the tests queue.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A client connected to `a` (waiting in the listener's queue) whose reads give up after five
// seconds, so that a connection the server never closes fails the test instead of hanging it.
int connected_client(const sockaddr_in& a) {
    // On loopback, connect completes before any accept, because the kernel finishes the handshake
    // into the listener's queue.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(0, ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a));
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// The handler talks to a FakeEventServer, so registrations, closes and posted tasks are recorded
// instead of being run by a loop. The tests call handle_read, handle_write and handle_timeout
// themselves.
class AdminSessionTest : public ::testing::Test, public test::AdminHandlerFixture {
protected:
    AdminSessionTest() {
        // These values show up as the second member of each registration: 7000 while a request is
        // awaited, 3000 while an answer is being written.
        admin.read_timeout_ms = 7000;
        admin.send_timeout_ms = 3000;
        handler_ = std::make_unique<AdminClientEventHandler>(admin, context, server);
    }

    // Gives the server end of the pair to the handler, as the listener does after accept.
    int adopt() { return adopt(pair); }
    // The pair's server descriptor is duplicated and the pair's own copy closed. The handler then
    // owns the only server end, and when it closes that end the client reads end of stream.
    int adopt(test::LoopbackPair& link) {
        const int fd = ::dup(link.server());
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        link.close_server();
        EXPECT_TRUE(handler_->register_new_client(fd, htonl(INADDR_LOOPBACK)));
        return fd;
    }

    FakeEventServer server;
    test::LoopbackPair pair;
    std::unique_ptr<AdminClientEventHandler> handler_;
};

// 3000 records make an answer far larger than the small send buffer. handle_read therefore cannot
// send it at once and switches the registration to EV_WRITE with the send time-out.
TEST_F(AdminSessionTest, LargeAnswerIsFinishedOnWritableEvents) {
    for (int i = 0; i < 3000; ++i) {
        const std::string name = "film-" + std::to_string(i) + ".rmvb";
        seeds.add_seedfile(test::make_record(seed_path(name), 300000 + i, 0x10, 0x20, settings),
                           false);
    }
    const int fd = adopt();
    EXPECT_EQ((std::pair<int, int>{EV_READ, 7000}), server.registered[fd]);
    // The buffer is shrunk after adoption. The kernel may adjust the size it is given, but it
    // stays small next to the answer.
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

    send_bytes(pair.client(), query_frame(1));
    EXPECT_EQ(0, handler_->handle_read(fd, nullptr));
    EXPECT_EQ((std::pair<int, int>{EV_WRITE, 3000}), server.registered[fd]);

    Bytes received;
    // A small loopback window reopens on the kernel's schedule (a delayed acknowledgement), not
    // at once after each read: wait for the bytes rather than counting rounds.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The loop ends when the handler registers the socket for reads again, which it does only once
    // the whole answer is out; the 30-second bound keeps a stuck session from hanging the test.
    while (server.registered[fd].first == EV_WRITE && std::chrono::steady_clock::now() < give_up) {
        pollfd p{pair.client(), POLLIN, 0};
        ::poll(&p, 1, 50);
        Bytes more = drain(pair.client());
        received.insert(received.end(), more.begin(), more.end());
        // Each writable event sends what fits. The return stays 0 while the session lives.
        EXPECT_EQ(0, handler_->handle_write(fd, nullptr));
    }
    Bytes rest = drain(pair.client());
    received.insert(received.end(), rest.begin(), rest.end());
    EXPECT_EQ((std::pair<int, int>{EV_READ, 7000}), server.registered[fd]);
    // The first 16 bytes are the frame header (version, magic, time, body length), which the
    // factory decodes apart from the body.
    ASSERT_GT(received.size(), 16u);
    AdminCommandPtr answer = AdminCommandFactory::decode_command(
        received.data(), 16, received.data() + 16, static_cast<int32_t>(received.size() - 16));
    ASSERT_NE(nullptr, answer);
    EXPECT_EQ(3000u, static_cast<AdminCmdQueryListResp&>(*answer).m_items.size());
}

// Three sessions ask for the same file by path, the second spelling it with "./sub/..". The answer
// needs the file's MD5, computed off the loop. The test expects one check shared by all three,
// answers held until the loop runs the posted result, and nothing for the session that has gone.
TEST_F(AdminSessionTest, AnswerThatNeedsTheFileReadWaitsForItsCheckWhichSameRequestsShare) {
    const std::string film = dir.write("seeds/film.rmvb", "film body");
    dir.write("seeds/film.rmvb.md5", std::string(32, '0') + "\n");  // not the film's MD5
    auto by_path = [](const std::string& path) {
        // Selector 0 carries a path after the identifier and size fields.
        return test::frame_of(Wire().u16(101).u8(0).id(0x55).u64(9).str(path).bytes());
    };
    test::LoopbackPair second, gone;
    const int a = adopt();
    const int b = adopt(second);
    const int c = adopt(gone);
    test::LogCapture log("SideFileChecker");
    // The first client sends a list query right behind its own: it is answered after.
    Bytes pipelined = by_path(film);
    const Bytes list = query_frame(1);
    pipelined.insert(pipelined.end(), list.begin(), list.end());
    send_bytes(pair.client(), pipelined);
    send_bytes(second.client(), by_path(seed_path("./sub/../film.rmvb")));
    send_bytes(gone.client(), by_path(film));
    // While the check is outstanding, each session is registered for reads with time-out 0, so a
    // slow check cannot time the client out.
    for (int fd : {a, b, c}) {
        EXPECT_EQ(0, handler_->handle_read(fd, nullptr));
        EXPECT_EQ((std::pair<int, int>{EV_READ, 0}), server.registered[fd]) << "no time-out";
    }
    // One check runs for the three requests, since they resolve to the same file.
    EXPECT_EQ(1u, handler_->checker().checks_running());
    // The third client goes away before its answer.
    ::shutdown(gone.client(), SHUT_RDWR);
    // End of stream makes handle_read return -1, and that session is dropped, leaving two.
    EXPECT_EQ(-1, handler_->handle_read(c, nullptr));
    EXPECT_EQ(2u, handler_->sessions().size());

    // The worker posts the outcome to the loop.
    ASSERT_TRUE(server.wait_posted(std::chrono::seconds(30)));
    EXPECT_TRUE(drain(pair.client()).empty()) << "nothing goes out before the loop takes it";
    // run_posted runs the posted task on the test thread, as the loop would, and returns how many
    // it ran.
    EXPECT_EQ(1u, server.run_posted());
    EXPECT_EQ(0u, handler_->checker().checks_running());
    // A single log line shows the MD5 was computed once for all the sessions that asked.
    EXPECT_EQ(1u, log.count("computing its MD5.")) << log.all();

    // Each waiting session gets an answer with the one item, marked kOnDisk.
    for (int client : {pair.client(), second.client()}) {
        pollfd q{client, POLLIN, 0};
        ASSERT_EQ(1, ::poll(&q, 1, 5000));
        const Bytes got = drain(client);
        ASSERT_GT(got.size(), 16u);
        AdminCommandPtr answer = AdminCommandFactory::decode_command(
            got.data(), 16, got.data() + 16, static_cast<int32_t>(got.size() - 16));
        ASSERT_NE(nullptr, answer);
        const auto& resp = static_cast<AdminCmdQueryListResp&>(*answer);
        ASSERT_EQ(1u, resp.m_items.size());
        EXPECT_EQ(AdminQueryListItem::kOnDisk, resp.m_items[0].status);
    }
    // The first session reads again, and its next command is answered.
    EXPECT_EQ((std::pair<int, int>{EV_READ, 7000}), server.registered[a]);
    EXPECT_EQ(0, handler_->handle_read(a, nullptr));
    EXPECT_FALSE(drain(pair.client()).empty());
}

// A well-formed frame of a type that is not a request ends the session. The descriptor is closed
// through the event server, which records it, and the client sees end of stream.
TEST_F(AdminSessionTest, CommandThePortDoesNotTakeEndsTheConnection) {
    const int fd = adopt();
    test::LogCapture log("AdminClientSession");
    // A well-formed answer frame (MODIFYSTATUS_RESP) sent as a request.
    send_bytes(pair.client(), test::frame_of(Wire().u16(104).u32(0).bytes()));
    EXPECT_EQ(-1, handler_->handle_read(fd, nullptr));
    EXPECT_TRUE(log.contains("unexpected cmd 'MODIFYSTATUS_RESP' when handle request."));
    EXPECT_EQ(0u, handler_->sessions().size());
    EXPECT_EQ(std::vector<int>{fd}, server.closed);
    char c;
    // recv returns 0 only because the handler held the last server descriptor and closed it.
    EXPECT_EQ(0, ::recv(pair.client(), &c, 1, 0)) << "closed by the server";
}

// A time-out logs the descriptor, drops the session and closes the socket.
TEST_F(AdminSessionTest, TimeOutEndsTheConnection) {
    const int fd = adopt();
    test::LogCapture log("AdminClientEventHandler");
    handler_->handle_timeout(fd, nullptr);
    EXPECT_TRUE(log.contains("admin client socket (fd=" + std::to_string(fd) + ") timeout."));
    EXPECT_EQ(0u, handler_->sessions().size());
    char c;
    EXPECT_EQ(0, ::recv(pair.client(), &c, 1, 0));
}

// One readable event on the listener accepts all three queued connections and returns the count.
// Each accepted descriptor is registered for reads and set non-blocking.
TEST_F(AdminSessionTest, ListenerAcceptsEveryPendingConnection) {
    sockaddr_in a{};
    const int listener = loopback_listener(a);
    ASSERT_GE(listener, 0);
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i)
        clients.push_back(connected_client(a));
    AdminServerEvent listener_handler(*handler_);
    EXPECT_EQ(3, listener_handler.handle_read(listener, nullptr));
    EXPECT_EQ(3u, handler_->sessions().size());
    // Only the accepted descriptors are registered here, since the fixture's pair is never adopted
    // in this test.
    for (const auto& [fd, reg] : server.registered) {
        EXPECT_EQ(EV_READ, reg.first);
        EXPECT_NE(0, ::fcntl(fd, F_GETFL) & O_NONBLOCK);
    }
    for (int fd : clients)
        ::close(fd);
    ::close(listener);
}

// With no descriptor free, accept cannot succeed. The test expects handle_read to report zero
// accepted and the waiting clients to see their connections closed rather than left pending.
TEST_F(AdminSessionTest, ListenerOutOfDescriptorsClosesTheWaitingConnections) {
    sockaddr_in a{};
    const int listener = loopback_listener(a);
    ASSERT_GE(listener, 0);
    std::vector<int> clients;
    for (int i = 0; i < 2; ++i)
        clients.push_back(connected_client(a));
    AdminServerEvent listener_handler(*handler_);
    test::NoFreeDescriptors no_more;
    ASSERT_TRUE(no_more.active());
    const int accepted = listener_handler.handle_read(listener, nullptr);
    // The limit is put back before any check, so the rest of the test and the framework can open
    // descriptors again.
    no_more.restore();

    EXPECT_EQ(0, accepted);
    EXPECT_EQ(0u, handler_->sessions().size());
    for (int fd : clients) {
        char c;
        EXPECT_EQ(0, ::recv(fd, &c, 1, 0)) << "closed by the server";
        ::close(fd);
    }
    ::close(listener);
}

// All connections come from 127.0.0.1. With the per-address limit at 2, the third is closed at
// once and counted in the log line. Once a session ends, one more is taken.
TEST_F(AdminSessionTest, ListenerTakesNoMoreConnectionsFromOneAddressThanItsLimit) {
    admin.max_connections_per_address = 2;
    // A second handler is built because handler_ was made in the fixture's constructor, before
    // this limit was set.
    AdminClientEventHandler limited(admin, context, server);
    sockaddr_in a{};
    const int listener = loopback_listener(a);
    ASSERT_GE(listener, 0);
    std::vector<int> clients;
    auto connect_one = [&] { clients.push_back(connected_client(a)); };
    for (int i = 0; i < 3; ++i)
        connect_one();
    AdminServerEvent listener_handler(limited);
    test::LogCapture log("AdminServerEvent");
    EXPECT_EQ(2, listener_handler.handle_read(listener, nullptr));
    EXPECT_EQ(2u, limited.sessions().size());
    char c;
    EXPECT_EQ(0, ::recv(clients[2], &c, 1, 0)) << "the third is closed by the server";
    EXPECT_TRUE(log.contains("1 admin connection(s) refused"));
    // When one session ends, the address may connect once more.
    limited.handle_timeout(server.registered.begin()->first, nullptr);
    connect_one();
    // Only the new connection waits in the queue, so one is accepted and the count is back at 2.
    EXPECT_EQ(1, listener_handler.handle_read(listener, nullptr));
    EXPECT_EQ(2u, limited.sessions().size());
    for (int fd : clients)
        ::close(fd);
    ::close(listener);
}

// Answers every DELFILES with DELETEFILES_RESP carrying `result`, and keeps the requests.
class FakeCidListServer : public test::LoopbackTcpServer {
public:
    // The server starts in the constructor and stops in the destructor, so no serving thread
    // outlives m_requests or m_lock.
    explicit FakeCidListServer(uint32_t result) : m_result(result) { start(); }
    ~FakeCidListServer() override { stop(); }

    std::vector<Bytes> requests() {
        std::lock_guard<std::mutex> g(m_lock);
        return m_requests;
    }

private:
    // Reads the 16-byte header and takes the body length from bytes 12 to 15, least significant
    // first; "32000000" gives 0x32 = 50. It then reads that body, keeps the whole frame and
    // answers it.
    void serve(int fd) override {
        Bytes header(16);
        // Anything but 1 from read_exact means the client stopped early; the connection is left
        // without an answer.
        if (read_exact(fd, header.data(), header.size()) != 1)
            return;
        const uint32_t length = header[12] | header[13] << 8 | header[14] << 16 | header[15] << 24;
        Bytes body(length);
        if (read_exact(fd, body.data(), body.size()) != 1)
            return;
        header.insert(header.end(), body.begin(), body.end());
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_requests.push_back(header);
        }
        // The answer is type 214 with the configured result word.
        const Bytes answer = test::frame_of(Wire().u16(214).u32(m_result).bytes());
        write_all(fd, answer.data(), answer.size());
    }

    uint32_t m_result;
    std::mutex m_lock;
    std::vector<Bytes> m_requests;
};

// report returns true only when every server answers with result 0, so the refusing server's 5
// makes the first report false. Entries with an empty host or port 0 are dropped when the reporter
// is built, leaving one server.
TEST(DeletedFilesReporterTest, SendsDelFilesToEveryServerAndReadsTheirAnswers) {
    FakeCidListServer agreeing(0);
    FakeCidListServer refusing(5);
    AdminDelFileEntry entry;
    entry.cid[0] = 0xAB;
    entry.filesize = 0x0102;
    entry.filepath = "/f";

    DeletedFilesReporter both({{"127.0.0.1", agreeing.port()}, {"127.0.0.1", refusing.port()}});
    EXPECT_FALSE(both.report({entry}, DeletedFilesReporter::kDelSourceAdmin));
    DeletedFilesReporter one({{"127.0.0.1", agreeing.port()}, {"", 1}, {"127.0.0.1", 0}});
    EXPECT_EQ(1u, one.servers().size());
    EXPECT_TRUE(one.report({entry}, DeletedFilesReporter::kDelSourceAdmin));

    const Bytes expected = test::from_hex(
        "0A000000 A5D9743B 00000000 32000000"  // version, DELFILES magic, time, body 50
        "D500 0100 01000000"                   // type 213, source 1, one file
        "26000000 14000000 AB" +
        test::repeat("00", 19) +            // entry of 38 bytes: CID,
        "0201000000000000 02000000 2F66");  // size, path "/f"
    // The agreeing server got two requests: the first from `both`, the second from `one`.
    const std::vector<Bytes> got = agreeing.requests();
    ASSERT_EQ(2u, got.size());
    Bytes without_time = got[1];
    // Bytes 8 to 11 are the time field, which varies from run to run; they are zeroed before
    // comparing.
    std::fill(without_time.begin() + 8, without_time.begin() + 12, 0);
    EXPECT_EQ(expected, without_time);
    EXPECT_EQ(1u, refusing.requests().size());
}

// A reporter with no servers accepts nothing. With the limits this constructor is given, a
// 512-byte path is refused. One entry is queued, and the next add fails because the queue is full.
TEST(DeletedFilesReporterTest, RefusesWhatItCannotReport) {
    DeletedFilesReporter none;
    AdminDelFileEntry entry;
    entry.filepath = "/f";
    EXPECT_FALSE(none.add(entry)) << "no server to tell";

    DeletedFilesReporter reporter({{"127.0.0.1", 9}}, 1000, 1);
    entry.filepath = std::string(512, 'p');
    EXPECT_FALSE(reporter.add(entry));
    entry.filepath = "/f";
    EXPECT_TRUE(reporter.add(entry));
    EXPECT_FALSE(reporter.add(entry)) << "queue full";
}

}  // namespace
}  // namespace tarn
