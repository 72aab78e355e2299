// distnode tells systemd when it is ready and when it stops, stops its workers in its written
// order, and a start whose sockets cannot all be served fails with the code of the socket that
// could not be registered, with every worker it had started stopped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DistnodeRunTest.h"
#include "support/DistnodeRun.h"

namespace tarn {
namespace {

using std::chrono::seconds;
using test::DistnodeRun;
using test::ProgramProcess;

const auto kDeadline = seconds(30);

// The receiving end of a systemd notification socket.
class FakeNotifySocket {
public:
    explicit FakeNotifySocket(const std::string& path) : m_path(path) {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        m_ok = path.size() < sizeof a.sun_path &&
               ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~FakeNotifySocket() { ::close(m_fd); }
    bool ok() const { return m_ok; }
    const std::string& path() const { return m_path; }

    // The next datagram, or "" when none came before the deadline.
    std::string next(int timeout_ms) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) {
            return {};
        }
        char buf[512];
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

private:
    std::string m_path;
    int m_fd = -1;
    bool m_ok = false;
};

class ServiceReadinessTest : public test::DistnodeRunTest {};

TEST_F(ServiceReadinessTest, NotifiesReadyWhenServingAndStoppingWhenItStops) {
    FakeNotifySocket notify(m_run->tree().path("notify"));
    ASSERT_TRUE(notify.ok());
    DistnodeRun::Launch how;
    how.env = {{"NOTIFY_SOCKET", notify.path()}};
    ASSERT_TRUE(m_run->launch("", how));
    ProgramProcess& node = m_run->node();

    EXPECT_EQ("READY=1", notify.next(30000));
    // Ready means the catalogue is loaded and the ports already take connections.
    EXPECT_NE(std::string::npos, node.stdout_text().find(test::kRunningLine));
    EXPECT_TRUE(test::wait_for_port(test::kRunUploadPort, seconds(1), &node));

    ASSERT_TRUE(node.signal(SIGTERM));
    EXPECT_EQ("STOPPING=1", notify.next(30000));
    ASSERT_TRUE(node.wait_exit(kDeadline));
    EXPECT_EQ(0, node.exit_code());
    EXPECT_EQ("", notify.next(0)) << "nothing after the stop notice";
}

// The statistics sender runs only with a server to send to; nothing listens there, and an empty
// catalogue gives it nothing to send.
const char* const kStatisticsThreadsRun =
    "distserver.stat.server.enable=1\n"
    "distserver.stat.server.ip=127.0.0.1\n"
    "distserver.stat.server.port=9\n"
    "distserver.cid.downtimes.stat.enabled=1\n";

TEST_F(ServiceReadinessTest, StopsItsWorkersInTheWrittenOrder) {
    std::string why;
    ASSERT_TRUE(m_run->start(kStatisticsThreadsRun, why)) << why;
    ASSERT_EQ(0, m_run->stop(kDeadline));

    // A worker may end any time after its stop event is set, but before the line that follows
    // the wait for it. The session logger is signalled only after "stoped 6", the statistics
    // sender only after "stoped 7", once the session logger has ended.
    const std::string out = m_run->node().stdout_text();
    const std::pair<const char*, const char*> before[] = {
        {"stoped 1\n", "stoped 2\n"},
        {"Ping thread stopped!", "stoped 2\n"},
        {"stoped 2\n", "stoped 6\n"},
        {"stoped 6\n", "p2psession logger stopped."},
        {"stoped 6\n", "stoped 7\n"},
        {"p2psession logger stopped.", "Stat command sender thread stopped!"},
        {"stoped 7\n", "Stat command sender thread stopped!"},
        {"stat-hub handler thread stopped.", "stoped 8\n"},
        {"Stat command sender thread stopped!", "stoped 8\n"},
        {"stoped 8\n", "stoped 9\n"},
        {"stoped 9\n", "stoped 10\n"},
    };
    for (const auto& pair : before) {
        const size_t first = out.find(pair.first);
        const size_t second = out.find(pair.second);
        ASSERT_NE(std::string::npos, first) << pair.first << " missing:\n" << out;
        ASSERT_NE(std::string::npos, second) << pair.second << " missing:\n" << out;
        EXPECT_LT(first, second) << pair.first << " after " << pair.second << ":\n" << out;
    }
}

// Every descriptor below `upto` is taken (and inherited by children) while it lives, so that
// the next program starts with all its sockets beyond the select set.
class LowDescriptorsTaken {
public:
    explicit LowDescriptorsTaken(int upto) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_max < static_cast<rlim_t>(upto) + 64) {
            return;
        }
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        for (int fd = 3; fd < upto; ++fd) {
            if (::fcntl(fd, F_GETFD) >= 0) {
                continue;
            }
            const int null_fd = ::open("/dev/null", O_RDONLY);
            if (null_fd != fd) {
                if (::dup2(null_fd, fd) != fd) {
                    ::close(null_fd);
                    return;
                }
                ::close(null_fd);
            }
            m_taken.push_back(fd);
        }
        m_ok = true;
    }
    ~LowDescriptorsTaken() {
        for (int fd : m_taken)
            ::close(fd);
    }
    bool ok() const { return m_ok; }

private:
    std::vector<int> m_taken;
    bool m_ok = false;
};

TEST_F(ServiceReadinessTest, ListenerBeyondTheSelectSetFailsTheStartWithItsCode) {
    m_run->write_config(std::string(kStatisticsThreadsRun) + "distserver.event.mechanism=select\n");
    {
        LowDescriptorsTaken taken(FD_SETSIZE + 16);
        if (!taken.ok()) {
            GTEST_SKIP() << "the open-file hard limit is too low to take every low descriptor";
        }
        ASSERT_TRUE(m_run->launch_as_is());
    }
    ProgramProcess& node = m_run->node();
    ASSERT_TRUE(node.wait_exit(kDeadline));
    EXPECT_EQ(1, node.exit_code());
    EXPECT_NE(std::string::npos,
              node.stderr_text().find("failed to register upload server socket.\n"))
        << node.stderr_text();
    const std::string out = node.stdout_text();
    EXPECT_NE(std::string::npos, out.find("is beyond the select set size")) << out;
    EXPECT_NE(std::string::npos, out.find("terminateService !:10004")) << out;
    EXPECT_EQ(std::string::npos, out.find("is running.")) << out;
    // Every worker started before the registration was stopped and waited for before the
    // failure was reported, the statistics threads too.
    const size_t reported = out.find("terminateService !:10004");
    for (const char* ended : {"Ping thread stopped!", "stat-hub handler thread stopped.",
                              "Stat command sender thread stopped!"}) {
        const size_t at = out.find(ended);
        EXPECT_NE(std::string::npos, at) << ended << " missing:\n" << out;
        EXPECT_LT(at, reported) << ended;
    }
    EXPECT_EQ(std::string::npos, out.find("stoped 1")) << "a failed start is no written stop";
}

}  // namespace
}  // namespace tarn
