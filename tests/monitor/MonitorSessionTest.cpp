// The monitor port's connections on the event server, driven by hand: the answers to
// GET_SCAN_RATE and SCAN_DIR as bytes, the body length rules, commands sent together, an answer
// the socket cannot take at once, and the listener.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/scanstat.h"
#include "distserver/event/IOEventServer.h"
#include "distserver/monitor/MonitorClientEventHandler.h"
#include "distserver/monitor/MonitorServerEvent.h"
#include "support/FakeEventServer.h"
#include "support/LogCapture.h"
#include "support/NoFreeDescriptors.h"
#include "support/WireHelpers.h"

namespace tarn {
namespace {

using test::Bytes;
using test::FakeEventServer;
using test::from_hex;

const Bytes kGetScanRate = from_hex("02000000 7D00");
const Bytes kIdleAnswer =
    from_hex("18000000 7E00 0000 FFFFFFFF FFFFFFFF 00000000 FFFFFFFF FFFFFFFF");

// Builds a whole request frame. The body length is 6 + the text size, then come the two type
// bytes, the text length and the text. "/etc" gives a body length of 10 and a 14-byte frame.
Bytes scan_dir(const std::string& dirs) {
    Bytes out;
    auto le32 = [&out](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    le32(static_cast<uint32_t>(6 + dirs.size()));
    out.push_back(0x7B);
    out.push_back(0x00);
    le32(static_cast<uint32_t>(dirs.size()));
    out.insert(out.end(), dirs.begin(), dirs.end());
    return out;
}

// Takes a by value, so both operands are left unchanged and the result is a new vector.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Everything readable now, without waiting.
Bytes drain(int fd) {
    Bytes out;
    uint8_t buf[65536];
    for (;;) {
        // MSG_DONTWAIT makes recv return at once. The first empty or failed read, whether nothing
        // left for now or end of stream, ends the collection.
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0)
            return out;
        out.insert(out.end(), buf, buf + n);
    }
}

// Wires the handler to a FakeEventServer that records registrations and closes. One socketpair
// connection is registered per test. The scan callback records each directory text and answers
// with `taken`, read at call time so a test can change it before sending.
class MonitorSessionTest : public ::testing::Test {
protected:
    MonitorSessionTest()
        : handler(MonitorContext{progress,
                                 [this](const std::string& dirs) {
                                     requests.push_back(dirs);
                                     return taken;
                                 }},
                  server, 2000, 3000) {
        int ends[2];
        EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends));
        client = ends[0];
        ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
        fd = ends[1];
        EXPECT_TRUE(handler.register_new_client(fd));
    }
    // Only the test's end is closed here; the handler's end is left to the handler.
    ~MonitorSessionTest() override { ::close(client); }

    void send(const Bytes& bytes) {
        ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
                  ::send(client, bytes.data(), bytes.size(), 0));
    }
    // Requires three things: end of stream at the client, no session left, and exactly this one
    // descriptor recorded as closed by the event server.
    bool closed_by_server() {
        char c;
        return ::recv(client, &c, 1, MSG_DONTWAIT) == 0 && handler.sessions().size() == 0 &&
               server.closed == std::vector<int>{fd};
    }
    const std::pair<int, int> kReading{EV_READ, 2000};

    scanstat progress;
    int taken = 1;  // what the application answers a scan request with
    std::vector<std::string> requests;
    FakeEventServer server;
    MonitorClientEventHandler handler;
    int client = -1;
    int fd = -1;
};

TEST_F(MonitorSessionTest, IdleRecordAndScanRequestAnsweredInOrderFromOneRead) {
    EXPECT_EQ(kReading, server.registered[fd]) << "the read time-out while waiting for a command";
    // Three commands in one send. A single handle_read must answer all of them, in order.
    send(kGetScanRate + scan_dir("/films/a;/films/b") + kGetScanRate);
    EXPECT_EQ(0, handler.handle_read(fd, nullptr));
    EXPECT_EQ(kReading, server.registered[fd]);
    // Idle; the scan is requested; the record now says so.
    EXPECT_EQ(kIdleAnswer + from_hex("04000000 7C00 0000") +
                  from_hex("18000000 7E00 0100 FFFFFFFF FFFFFFFF 00000000 FFFFFFFF FFFFFFFF"),
              drain(client));
    // The application receives the directory text exactly as it was sent.
    EXPECT_EQ(std::vector<std::string>{"/films/a;/films/b"}, requests);
}

TEST_F(MonitorSessionTest, ScanRequestDuringAScanLeavesTheRecordAsItIs) {
    // Sets up a scan in progress. The request below must not disturb these values, which come back
    // unchanged in the progress answer.
    progress.set_scan_stat2(2, 8);
    progress.set_scan_file(3, "/films/c.rmvb");
    progress.set_block_num(80);
    progress.next_block();
    send(scan_dir("") + kGetScanRate);
    EXPECT_EQ(0, handler.handle_read(fd, nullptr));
    EXPECT_EQ(from_hex("04000000 7C00 0000") +
                  from_hex("25000000 7E00 0200 08000000 03000000 0D000000 '/films/c.rmvb' "
                           "50000000 01000000"),
              drain(client));
    // An empty directory text still reaches the application.
    EXPECT_EQ(std::vector<std::string>{""}, requests);
}

TEST_F(MonitorSessionTest, ScanRequestWithoutAnUpdaterIsRefusedAndLeavesTheRecordIdle) {
    // A callback result of 0 makes the session answer failure and log that no updater runs. A
    // result of -1, below, also answers failure.
    taken = 0;
    test::LogCapture log("MonitorClientSession");
    send(scan_dir("/films") + kGetScanRate);
    EXPECT_EQ(0, handler.handle_read(fd, nullptr));
    EXPECT_EQ(from_hex("04000000 7C00 0100") + kIdleAnswer, drain(client));
    EXPECT_TRUE(log.contains("no filelist updater runs"));
}

TEST_F(MonitorSessionTest, ScanRequestsOfRefusedDirectoriesAnswerFailureAndLeaveTheRecordIdle) {
    // Directories the application refuses (outside the configured ones): it logs why.
    taken = -1;
    send(scan_dir("/etc") + kGetScanRate);
    EXPECT_EQ(0, handler.handle_read(fd, nullptr));
    EXPECT_EQ(from_hex("04000000 7C00 0100") + kIdleAnswer, drain(client));
    EXPECT_EQ(std::vector<std::string>{"/etc"}, requests);

    // A control byte anywhere in the text: refused before the application sees it.
    taken = 1;
    requests.clear();
    // Newline, NUL, DEL and tab. The NUL string is built with an explicit length of 13 so the
    // embedded zero is kept.
    for (const std::string& dirs :
         {std::string("/films/a\nforged line"), std::string("/films/a\0/etc", 13),
          std::string("/films\x7F"), std::string("/films;\t")}) {
        test::LogCapture log("MonitorClientSession");
        send(scan_dir(dirs) + kGetScanRate);
        EXPECT_EQ(0, handler.handle_read(fd, nullptr));
        EXPECT_EQ(from_hex("04000000 7C00 0100") + kIdleAnswer, drain(client)) << dirs;
        EXPECT_TRUE(log.contains("the directory text holds a control byte")) << dirs;
        // No raw newline may reach the log, so the forged text cannot start a log line of its own.
        EXPECT_FALSE(log.contains("\n")) << "the log line stays one line";
    }
    // None of the texts with control bytes reached the application.
    EXPECT_TRUE(requests.empty());
}

// Every failing input ends the connection without an answer. Each case gets its own handler and
// event server, so one closed session cannot affect another.
TEST_F(MonitorSessionTest, BodyLengthsAndCommandsThatEndTheConnection) {
    struct Case {
        const char* name;
        Bytes bytes;
        const char* logged;  // by the session or the splitter; null when answered
    };
    const Case cases[] = {
        {"4096 bytes", scan_dir(std::string(4090, 'd')), nullptr},
        {"4097 bytes", from_hex("01100000"), "recv wrong bodylen :4097"},
        {"no type id", from_hex("00000000"), "too short for a type id"},
        {"unknown type id", from_hex("02000000 7F00"), "unexpected cmd typeid: 127"},
        {"an answer sent as a request", from_hex("04000000 7C00 0000"),
         "unexpected cmd 'SCAN_DIR_RESP' when handle request."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        FakeEventServer events;
        MonitorClientEventHandler clients(
            MonitorContext{progress, [](const std::string&) { return true; }}, events, 2000, 3000);
        int ends[2];
        // Flags are left blocking here, so the recv below waits for the server's close rather than
        // returning early.
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, ends));
        ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
        ASSERT_TRUE(clients.register_new_client(ends[1]));
        ASSERT_EQ(static_cast<ssize_t>(c.bytes.size()),
                  ::send(ends[0], c.bytes.data(), c.bytes.size(), 0));
        // handle_read returns -1 when it ends the connection, and 0 when the session stays.
        const int r = clients.handle_read(ends[1], nullptr);
        const Bytes answer = drain(ends[0]);
        if (c.logged == nullptr) {
            EXPECT_EQ(0, r);
            EXPECT_EQ(from_hex("04000000 7C00 0000"), answer);
            EXPECT_EQ(1u, clients.sessions().size());
        } else {
            EXPECT_EQ(-1, r);
            EXPECT_TRUE(answer.empty());
            EXPECT_TRUE(log.contains(c.logged)) << log.all();
            EXPECT_EQ(0u, clients.sessions().size());
            EXPECT_EQ(std::vector<int>{ends[1]}, events.closed);
            char byte;
            EXPECT_EQ(0, ::recv(ends[0], &byte, 1, 0)) << "closed by the server";
        }
        ::close(ends[0]);
        // The accepted scan request changes the shared record's state, as the first test shows, so
        // it is set back to 0 before the next case.
        progress.set_scan_stat(0);
    }
}

// 200 answers of 3035 bytes, about 607 KB, cannot fit the socketpair at once. The handler must
// switch to waiting for writability and send the rest before reading more.
TEST_F(MonitorSessionTest, AnswersTheSocketCannotTakeAtOnceAreFinishedBeforeMoreIsRead) {
    progress.set_scan_stat2(1, 3);
    progress.set_scan_file(0, "/films/" + std::string(3000, 'x'));
    // The idle answer is 4 + 24 = 28 bytes with an empty file name. This path adds "/films/" (7
    // bytes) plus 3000.
    const size_t answer_length = 28 + 7 + 3000;
    const int requests_sent = 200;
    Bytes all;
    for (int i = 0; i < requests_sent; ++i)
        all = all + kGetScanRate;
    send(all);

    Bytes received;
    int rounds = 0;
    EXPECT_EQ(0, handler.handle_read(fd, nullptr));
    ASSERT_EQ((std::pair<int, int>{EV_WRITE, 3000}), server.registered[fd])
        << "the answers fill the socket";
    // Empties the client side, then calls whichever handler the fake server currently has
    // registered. The round cap keeps a stalled handler from looping forever.
    while (received.size() < requests_sent * answer_length && rounds++ < 10000) {
        received = received + drain(client);
        if (server.registered[fd].first == EV_WRITE)
            EXPECT_EQ(0, handler.handle_write(fd, nullptr));
        else
            EXPECT_EQ(0, handler.handle_read(fd, nullptr));
    }
    received = received + drain(client);
    // Every answer arrived whole, and the handler is back to reading with the read time-out.
    EXPECT_EQ(requests_sent * answer_length, received.size());
    EXPECT_EQ(kReading, server.registered[fd]);
}

TEST_F(MonitorSessionTest, PeerCloseWriteTimeOutAndUnknownSocketsEndTheirConnection) {
    ::shutdown(client, SHUT_WR);
    EXPECT_EQ(-1, handler.handle_read(fd, nullptr));
    EXPECT_TRUE(closed_by_server());

    test::LogCapture log("MonitorClientEventHandler");
    handler.handle_timeout(fd, nullptr);
    EXPECT_TRUE(log.contains("!! Can not find monitor client session context when fd " +
                             std::to_string(fd) + " timeout."));
}

// A listening socket on 127.0.0.1 with `count` connections waiting in its backlog.
struct WaitingConnections {
    // The listener is non-blocking so an accept loop stops once the backlog is empty. Loopback
    // connects complete before any accept. The 5-second receive time-out bounds the tests' waits
    // for end of stream.
    explicit WaitingConnections(int count) {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
        EXPECT_EQ(0, ::listen(listener, 8));
        EXPECT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len));
        for (int i = 0; i < count; ++i) {
            clients.push_back(::socket(AF_INET, SOCK_STREAM, 0));
            EXPECT_EQ(0, ::connect(clients.back(), reinterpret_cast<sockaddr*>(&a), sizeof a));
            timeval tv{5, 0};
            ::setsockopt(clients.back(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        }
    }
    ~WaitingConnections() {
        for (int c : clients)
            ::close(c);
        ::close(listener);
    }
    int listener = -1;
    std::vector<int> clients;
};

TEST_F(MonitorSessionTest, ListenerAcceptsEveryPendingConnection) {
    WaitingConnections waiting(3);
    MonitorServerEvent listener_handler(handler);
    // handle_read returns the number of connections accepted. Adding the fixture's own connection
    // gives 4 sessions, each registered for reading and made non-blocking.
    EXPECT_EQ(3, listener_handler.handle_read(waiting.listener, nullptr));
    EXPECT_EQ(4u, handler.sessions().size());
    for (const auto& [socket, registration] : server.registered) {
        EXPECT_EQ(kReading, registration);
        EXPECT_NE(0, ::fcntl(socket, F_GETFL) & O_NONBLOCK);
    }
}

TEST_F(MonitorSessionTest, ListenerOutOfDescriptorsClosesTheWaitingConnections) {
    WaitingConnections waiting(2);
    MonitorServerEvent listener_handler(handler);
    // With no descriptors free, accept cannot hand out sockets. The test then expects nothing
    // accepted and each waiting client to read end of stream.
    test::NoFreeDescriptors no_more;
    ASSERT_TRUE(no_more.active());
    const int accepted = listener_handler.handle_read(waiting.listener, nullptr);
    no_more.restore();

    EXPECT_EQ(0, accepted);
    EXPECT_EQ(1u, handler.sessions().size()) << "the fixture's own connection only";
    for (int c : waiting.clients) {
        char byte;
        EXPECT_EQ(0, ::recv(c, &byte, 1, 0)) << "closed by the server";
    }
}

}  // namespace
}  // namespace tarn
