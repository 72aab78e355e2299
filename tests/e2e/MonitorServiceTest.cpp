// distnode's loopback monitor port as a local monitor program sees it: the progress record
// while idle, scan requests, the body length rules and commands sent together.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/scanstat.h"
#include "monitor/C2SStreamSplitter.h"
#include "monitor/MonitorClient.h"
#include "support/ProgramProcess.h"
#include "support/RuntimeTree.h"

namespace tarn {
namespace {

using namespace std::chrono;
using test::ProgramProcess;
using test::RuntimeTree;

constexpr uint16_t kUploadPort = 18000;
constexpr uint16_t kAdminPort = 13078;
const auto kDeadline = seconds(30);

std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

const std::string kGetScanRate = le32(2) + std::string("\x7D\x00", 2);

// One raw connection to the monitor port.
class MonitorLink {
public:
    MonitorLink() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(MonitorClient::kDefaultPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{20, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~MonitorLink() { ::close(m_fd); }

    bool connected() const { return m_connected; }
    bool send(const std::string& bytes) {
        return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    C2SCommandPtr receive() {
        C2SCommandPtr command;
        while (m_splitter.next(command) == 0) {
            char chunk[4100];
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                return nullptr;
            m_splitter.append(chunk, static_cast<size_t>(n));
        }
        return command;
    }
    // True when the server ends the connection (a reset counts too).
    bool closed_by_server() {
        char c;
        const ssize_t r = ::recv(m_fd, &c, 1, 0);
        return r == 0 || (r < 0 && errno == ECONNRESET);
    }

private:
    int m_fd = -1;
    bool m_connected = false;
    C2SStreamSplitter m_splitter;
};

class MonitorServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!test::enter_private_network(why)) {
            GTEST_SKIP() << why;
        }
        m_tree = std::make_unique<RuntimeTree>(DISTNODE_PATH);
        m_tree->write_console_logging("conf/log4c_distserver.properties");
        m_tree->write("conf/distfiles.conf", "distfiles.pub.active=1\n");
        m_tree->write("films/.keep", "");
    }
    void TearDown() override {
        if (m_node && m_node->running()) {
            m_node->signal(SIGTERM);
            m_node->wait_exit(kDeadline);
        }
    }

    void start(const std::string& extra_config = "") {
        m_tree->write("conf/distserver.conf",
                      "distserver.upload.server.port=" + std::to_string(kUploadPort) +
                          "\ndistserver.admin.server.port=" + std::to_string(kAdminPort) +
                          "\ndistserver.seedfile.dir.list=" + m_tree->path("films") +
                          "\ndistserver.load.only.media.file=0\n" + extra_config);
        m_node = std::make_unique<ProgramProcess>();
        ASSERT_TRUE(m_node->start(m_tree->binary(), {}, m_tree->root(),
                                  {{"TARN_SCM_DIR", m_tree->path("scm")}, {"TARN_SCM_SERVICE", ""}},
                                  m_tree->path("distnode")));
        ASSERT_TRUE(m_node->wait_for_output("TarnDistServer is running.", kDeadline))
            << m_node->stdout_text() << m_node->stderr_text();
    }

    std::unique_ptr<RuntimeTree> m_tree;
    std::unique_ptr<ProgramProcess> m_node;
};

TEST_F(MonitorServiceTest, BodyLengthRules) {
    start();

    struct Case {
        const char* name;
        std::string bytes;
        const char* logged;  // null: answered
    };
    const Case cases[] = {
        // A GET_SCAN_RATE whose body is padded to the largest length taken.
        {"4096", le32(4096) + std::string("\x7D\x00", 2) + std::string(4094, 'x'), nullptr},
        {"4097", le32(4097), "recv wrong bodylen :4097"},
        {"0", le32(0), "too short for a type id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MonitorLink link;
        ASSERT_TRUE(link.connected());
        ASSERT_TRUE(link.send(c.bytes));
        if (c.logged == nullptr) {
            C2SCommandPtr answer = link.receive();
            ASSERT_NE(nullptr, answer);
            EXPECT_EQ("GET_SCAN_RATE_RESP", answer->name());
        } else {
            EXPECT_TRUE(link.closed_by_server());
            EXPECT_TRUE(m_node->wait_for_output(c.logged, kDeadline));
        }
    }
    EXPECT_TRUE(m_node->wait_for_output("removed now.", kDeadline));
    // The port still serves after all of them.
    MonitorClient client;
    ScanStatRecord record;
    EXPECT_TRUE(client.connect() && client.get_scan_rate(record)) << client.error();
}

TEST_F(MonitorServiceTest, TwoCommandsInOneReadAreAnsweredInOrder) {
    // The other event loop than the test above.
    start("distserver.event.mechanism=epoll\n");
    MonitorLink link;
    ASSERT_TRUE(link.connected());
    const std::string films = m_tree->path("films");
    const std::string scan_dir = le32(static_cast<uint32_t>(6 + films.size())) +
                                 std::string("\x7B\x00", 2) +
                                 le32(static_cast<uint32_t>(films.size())) + films;
    ASSERT_TRUE(link.send(kGetScanRate + scan_dir));
    C2SCommandPtr first = link.receive();
    C2SCommandPtr second = link.receive();
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ("GET_SCAN_RATE_RESP", first->name());
    EXPECT_EQ("SCAN_DIR_RESP", second->name());
    EXPECT_TRUE(m_node->wait_for_output("get a scan dir cmd,scan dir:" + films, kDeadline));
}

}  // namespace
}  // namespace tarn
