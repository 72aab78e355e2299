// The operator's monitor client against a small monitor server on a kernel-chosen loopback port.
#include "monitorcommand/MonitorClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "monitorcommand/C2SStreamSplitter.h"
#include "support/WireHelpers.h"

using namespace tarn;
using tarn::test::Bytes;
using tarn::test::from_hex;

namespace {

// Accepts one connection and answers each whole command it receives with the bytes the test's
// responder returns: nothing leaves the client waiting, a null reply closes the connection.
class FakeMonitorServer {
public:
    // Bytes are sent exactly as given. An empty vector sends nothing, so the client waits. close
    // ends the connection after the bytes are sent.
    struct Reply {
        Bytes bytes;
        bool close = false;
    };
    using Responder = std::function<Reply(const C2SCommand&)>;

    // Binding to port 0 lets the kernel choose a free port, which getsockname then reports. A
    // failed setup is recorded as a test failure, but construction still completes.
    explicit FakeMonitorServer(Responder responder) : m_responder(std::move(responder)) {
        m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        if (::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(m_listen_fd, 4) != 0 ||
            ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
        m_port = ntohs(addr.sin_port);
        // The thread starts last, so m_port and the listening socket are ready before a connection
        // can be served.
        m_thread = std::thread([this] { serve(); });
    }
    // The order matters. The listener is shut down to wake accept(), and the client socket to wake
    // recv(). The latter happens under the lock, because serve() sets and clears m_client_fd on
    // its own thread. Joining before close() keeps the thread from touching a closed listener.
    ~FakeMonitorServer() {
        // Wakes a blocked accept() or recv(); the thread then ends.
        ::shutdown(m_listen_fd, SHUT_RDWR);
        {
            std::lock_guard<std::mutex> hold(m_lock);
            if (m_client_fd >= 0)
                ::shutdown(m_client_fd, SHUT_RDWR);
        }
        m_thread.join();
        ::close(m_listen_fd);
    }

    uint16_t port() const { return m_port; }
    // Returns a copy under the lock, because the serving thread keeps appending while a test runs.
    Bytes received() const {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_received;
    }

private:
    // Serves only the first accepted connection. The loop ends on peer close, a receive error, a
    // shutdown from the destructor, or a reply with close set.
    void serve() {
        const int fd = ::accept(m_listen_fd, nullptr, nullptr);
        if (fd < 0)
            return;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_client_fd = fd;
        }
        C2SStreamSplitter splitter;
        uint8_t chunk[512];
        bool open = true;
        while (open) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            {
                std::lock_guard<std::mutex> hold(m_lock);
                // Raw bytes are recorded before splitting, so received() shows exactly what the
                // client wrote, partial commands included.
                m_received.insert(m_received.end(), chunk, chunk + n);
            }
            splitter.append(chunk, static_cast<size_t>(n));
            C2SCommandPtr command;
            // Answers every whole command from one recv in order. Once a reply asks to close, the
            // commands still buffered get no answer.
            while (open && splitter.next(command) == 1) {
                const Reply reply = m_responder(*command);
                if (!reply.bytes.empty())
                    ::send(fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
                open = !reply.close;
            }
        }
        // Closing and clearing m_client_fd under one lock keeps the destructor from shutting down
        // a descriptor number that was already closed.
        std::lock_guard<std::mutex> hold(m_lock);
        ::close(fd);
        m_client_fd = -1;
    }

    Responder m_responder;
    int m_listen_fd = -1;
    uint16_t m_port = 0;
    mutable std::mutex m_lock;  // guards m_received and m_client_fd
    Bytes m_received;
    int m_client_fd = -1;
    std::thread m_thread;
};

// Canned answers whose first four bytes give the length of the body that follows, in the same form
// the splitter parses.
const char* const kScanDirResp = "04000000 7C00 0000";
const char* const kIdleRate = "18000000 7E00 0000 FFFFFFFF FFFFFFFF 00000000 FFFFFFFF FFFFFFFF";
const char* const kBusyRate =
    "1F000000 7E00 0200 08000000 03000000 07000000 '/f/a.rm' 90010000 78000000";

}  // namespace

// The responder keeps state between calls: progress answers switch from the idle record to the
// busy one once a SCAN_DIR has arrived. Everything goes over a single connection.
TEST(MonitorClient, ScanRequestAndProgressOverOneConnection) {
    bool scanning = false;
    FakeMonitorServer server([&](const C2SCommand& command) {
        if (command.name() == "SCAN_DIR") {
            scanning = true;
            return FakeMonitorServer::Reply{from_hex(kScanDirResp)};
        }
        return FakeMonitorServer::Reply{from_hex(scanning ? kBusyRate : kIdleRate)};
    });
    MonitorClient client;
    // error() puts the client's own explanation into the assertion message.
    ASSERT_TRUE(client.connect(server.port())) << client.error();

    ScanStatRecord record;
    ASSERT_TRUE(client.get_scan_rate(record)) << client.error();
    // The idle record reports -1 for every count it does not know, and an empty file name.
    EXPECT_EQ(record.stat, 0);
    EXPECT_EQ(record.scan_num, -1);
    EXPECT_EQ(record.scan_index, -1);
    EXPECT_EQ(record.scan_file, "");
    EXPECT_EQ(record.scan_block_num, -1);
    EXPECT_EQ(record.scan_block_index, -1);

    // Starts at 99 so that a result the client never wrote would show up as a failure.
    uint16_t result = 99;
    ASSERT_TRUE(client.scan_dir({"/data/a", "/data/b"}, result)) << client.error();
    EXPECT_EQ(result, 0);

    ASSERT_TRUE(client.get_scan_rate(record)) << client.error();
    EXPECT_EQ(record.stat, 2);
    EXPECT_EQ(record.scan_num, 8);
    EXPECT_EQ(record.scan_index, 3);
    EXPECT_EQ(record.scan_file, "/f/a.rm");
    EXPECT_EQ(record.scan_block_num, 400);
    EXPECT_EQ(record.scan_block_index, 120);

    // Checks the client's whole byte stream: exactly three requests, in order. In the SCAN_DIR,
    // "/data/a;/data/b" is 7 + 1 + 7 = 15 bytes of text (0x0F). The body is 2 + 4 + 15 = 21 bytes
    // (0x15).
    EXPECT_EQ(server.received(), from_hex("02000000 7D00"
                                          "15000000 7B00 0F000000 '/data/a;/data/b'"
                                          "02000000 7D00"));
}

// The path is 1 + 4999 = 5000 bytes, more than the 4090 a request's text may hold. The announced
// body of 0x13A0 = 5024 bytes is 2 + 2 + 4 + 4 + 4 + 5000 + 4 + 4. The client must accept answers
// beyond the request limit.
TEST(MonitorClient, ProgressAnswerWithAPathLongerThanARequestCouldBe) {
    const std::string path = "/" + std::string(4999, 'p');
    Bytes answer = from_hex("A0130000 7E00 0200 01000000 00000000 88130000");
    answer.insert(answer.end(), path.begin(), path.end());
    const Bytes tail = from_hex("10000000 02000000");
    answer.insert(answer.end(), tail.begin(), tail.end());
    // Every request gets this same long answer.
    FakeMonitorServer server([&](const C2SCommand&) { return FakeMonitorServer::Reply{answer}; });
    MonitorClient client;
    ASSERT_TRUE(client.connect(server.port())) << client.error();
    ScanStatRecord record;
    ASSERT_TRUE(client.get_scan_rate(record)) << client.error();
    EXPECT_EQ(record.scan_file, path);
    EXPECT_EQ(record.scan_block_index, 2);
}

// Each bad answer makes get_scan_rate fail, sets a Failure kind and drops the connection. A second
// call then fails with "not connected" at once.
TEST(MonitorClient, BadAnswersFailAndCloseTheConnection) {
    struct Case {
        const char* name;
        FakeMonitorServer::Reply reply;
        const char* error;
        MonitorClient::Failure failure;
    } cases[] = {
        {"silence", {}, "timed out", MonitorClient::Failure::timed_out},
        {"wrong type",
         {from_hex(kScanDirResp)},
         "unexpected answer SCAN_DIR_RESP to GET_SCAN_RATE",
         MonitorClient::Failure::invalid_answer},
        {"closed", {{}, true}, "connection closed by the server", MonitorClient::Failure::closed},
        {"oversized",
         {from_hex("01000100 7E00")},
         "malformed answer",
         MonitorClient::Failure::invalid_answer},
        {"no command",
         {from_hex("02000000 7A00")},
         "malformed answer",
         MonitorClient::Failure::invalid_answer},
    };
    // A fresh server and client for each case, so the dropped connection of one case cannot affect
    // the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMonitorServer server([&](const C2SCommand&) { return c.reply; });
        MonitorClient client(300);
        ASSERT_TRUE(client.connect(server.port())) << client.error();
        ScanStatRecord record;
        EXPECT_FALSE(client.get_scan_rate(record));
        EXPECT_NE(client.error().find(c.error), std::string::npos) << client.error();
        // failure() gives the kind as a value, while error() carries the text. Both are checked
        // because callers may branch on either.
        EXPECT_EQ(c.failure, client.failure());
        EXPECT_FALSE(client.connected());
        EXPECT_FALSE(client.get_scan_rate(record));
        EXPECT_EQ(client.error(), "not connected");
    }
}

// Binding to port 0 and closing again yields a port that was free a moment ago. With nothing
// listening there, the connect is refused.
TEST(MonitorClient, ConnectFailsWhereNothingListens) {
    // A port the kernel just handed out and that is closed again.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size), 0);
    ::close(fd);
    const uint16_t port = ntohs(addr.sin_port);

    MonitorClient client;
    EXPECT_FALSE(client.connect(port));
    EXPECT_EQ(MonitorClient::Failure::refused, client.failure());
    // The error text names the loopback address and the port that was tried.
    EXPECT_NE(client.error().find("connect to 127.0.0.1:" + std::to_string(port)),
              std::string::npos)
        << client.error();
    EXPECT_FALSE(client.connected());
}

// make_dir_list is static and needs no connection. It joins names with ';' and refuses empty
// names, names holding ';', and text over 4090 bytes. The split case is 2045 + 1 + 2045 = 4091
// bytes.
TEST(MonitorClient, DirectoryListText) {
    struct Case {
        std::vector<std::string> dirs;
        bool accepted;
        std::string expected;  // the list text, or a part of the reason it was refused
    } cases[] = {
        {{}, true, ""},
        {{"/a b", "/c"}, true, "/a b;/c"},
        // The largest text one SCAN_DIR can carry: 2 + 4 + 4090 = 4096 body bytes.
        {{std::string(4090, 'd')}, true, std::string(4090, 'd')},
        {{std::string(4091, 'd')}, false, "directory list of 4091 bytes, at most 4090"},
        {{std::string(2045, 'd'), std::string(2045, 'e')}, false, "directory list of 4091"},
        {{"/a", ""}, false, "empty directory name"},
        {{"/a;b"}, false, "holds ';'"},
    };
    for (const Case& c : cases) {
        std::string text, error;
        const bool ok = MonitorClient::make_dir_list(c.dirs, text, error);
        EXPECT_EQ(ok, c.accepted) << c.expected;
        if (c.accepted)
            EXPECT_EQ(text, c.expected);
        else
            EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
}
