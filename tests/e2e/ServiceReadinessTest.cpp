// distnode tells systemd when it is ready and when it stops, stops its workers in its written
// order, and a start whose sockets cannot all be served, or whose workers cannot all run, fails
// with the code of what failed, with every worker it had started stopped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/CatalogueTestSupport.h"
#include "support/DistnodeRun.h"
#include "support/DistnodeRunTest.h"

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

    // The next notice of a state, past the progress reports of a long start (kept in
    // progress()); "" when none came before the deadline.
    std::string next(int timeout_ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            std::string got = datagram(until);
            if (!is_progress(got))
                return got;
            m_progress.push_back(got);
        }
    }
    // The next progress report, "" when a state notice (kept in states()) or nothing came first.
    std::string next_progress(int timeout_ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        std::string got = datagram(until);
        if (!is_progress(got)) {
            if (!got.empty())
                m_states.push_back(got);
            return std::string();
        }
        m_progress.push_back(got);
        return got;
    }
    const std::vector<std::string>& states() const { return m_states; }

private:
    static bool is_progress(const std::string& got) {
        return got.rfind("EXTEND_TIMEOUT_USEC=", 0) == 0;
    }
    std::string datagram(std::chrono::steady_clock::time_point until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        return datagram(static_cast<int>(std::max<int64_t>(left.count(), 0)));
    }
    std::string datagram(int timeout_ms) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) {
            return {};
        }
        char buf[512];
        const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

    std::string m_path;
    int m_fd = -1;
    bool m_ok = false;
    std::vector<std::string> m_progress;
    std::vector<std::string> m_states;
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

// A stop while the catalogue of a fresh library is being hashed ends the load and the process
// cleanly (no waiting for the start to finish), leaves no half-written side file, and the load
// told the service manager how far it was and asked for more time as it went.
TEST_F(ServiceReadinessTest, StopDuringALongLoadEndsItCleanlyAndTheLoadReportsProgress) {
    constexpr int kFilms = 6;
    constexpr uint64_t kFilmSize = 4ull << 30;
    for (int i = 0; i < kFilms; ++i) {
        test::make_sparse_file(m_run->tree().path("films/big" + std::to_string(i) + ".bin"),
                               kFilmSize, "big" + std::to_string(i));
    }
    FakeNotifySocket notify(m_run->tree().path("notify"));
    ASSERT_TRUE(notify.ok());
    DistnodeRun::Launch how;
    how.env = {{"NOTIFY_SOCKET", notify.path()}};
    ASSERT_TRUE(m_run->launch("", how));
    ProgramProcess& node = m_run->node();

    // Progress reports come while the films are hashed, each with more time; two different
    // ones show that the load goes on.
    std::string first = notify.next_progress(60000);
    ASSERT_NE("", first) << node.stdout_text();
    std::string second = notify.next_progress(60000);
    ASSERT_NE("", second) << node.stdout_text();
    EXPECT_TRUE(notify.states().empty()) << notify.states().front();
    EXPECT_NE(first, second);
    for (const std::string& report : {first, second}) {
        EXPECT_EQ(0u, report.rfind("EXTEND_TIMEOUT_USEC=90000000\nSTATUS=", 0)) << report;
        EXPECT_NE(std::string::npos, report.find("films (big")) << report;
    }
    EXPECT_NE(std::string::npos, second.find("STATUS=hashing ")) << second;
    const uint64_t read_at_stop = test::bytes_read_by(node.pid());
    ASSERT_LT(read_at_stop, kFilms * kFilmSize) << "the load ended before the stop came";

    ASSERT_TRUE(node.signal(SIGTERM));
    ASSERT_TRUE(node.wait_exit(kDeadline)) << "the stop waited for the load";
    EXPECT_EQ(0, node.exit_code()) << node.stdout_text();
    EXPECT_EQ("STOPPING=1", notify.next(0));
    EXPECT_EQ(std::string::npos, node.stdout_text().find(test::kRunningLine));
    // Only whole side files: a film whose hash the stop cut short has none.
    for (const auto& entry : std::filesystem::directory_iterator(m_run->tree().path("sysfile"))) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(std::string::npos, name.find(".tmp.")) << name;
        if (entry.path().extension() == ".idx") {
            EXPECT_EQ(0u, m_run->tree().read("sysfile/" + name).rfind("## DO NOT MODIFY", 0));
        }
    }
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

// A task-count cgroup of its own, removed again at the end; the programs started under
// `under()` run in it, and no more than its limit of threads and processes can be made there.
class TaskLimit {
public:
    TaskLimit() {
        for (const char* base : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
            const std::string dir = std::string(base) + "/tarn-e2e-" + std::to_string(::getpid());
            std::error_code ec;
            std::filesystem::create_directory(dir, ec);
            if (!ec && std::filesystem::exists(dir + "/pids.max")) {
                m_dir = dir;
                return;
            }
            std::filesystem::remove(dir, ec);
        }
    }
    ~TaskLimit() {
        if (!m_dir.empty())
            ::rmdir(m_dir.c_str());
    }
    bool ok() const { return !m_dir.empty(); }
    bool set(int tasks) {
        std::ofstream out(m_dir + "/pids.max");
        out << tasks << std::flush;
        return static_cast<bool>(out);
    }
    // A shell that moves itself into the group and becomes the program.
    std::vector<std::string> under() const {
        return {"/bin/sh", "-c", "echo $$ > '" + m_dir + "/cgroup.procs' && exec \"$@\"", "sh"};
    }

private:
    std::string m_dir;
};

// With each limit a later thread cannot be made, from the first on, until every one can. A worker
// that cannot run fails the start, named in the log, with what had started stopped, and never
// reports running: a send-file pool short of a worker would leave requests waiting for good.
TEST_F(ServiceReadinessTest, AWorkerThatCannotStartFailsTheStart) {
    TaskLimit limit;
    if (!limit.ok()) {
        GTEST_SKIP() << "no task-count cgroup can be made here";
    }
    m_run->write_config(kStatisticsThreadsRun);
    DistnodeRun::Launch how;
    how.under = limit.under();
    std::map<std::string, std::string> failed;  // the worker named, and the output of its run
    bool ran = false;
    // The main thread and the service entry's come first, and the logging library's.
    for (int tasks = 2; tasks < 64 && !ran; ++tasks) {
        SCOPED_TRACE("tasks " + std::to_string(tasks));
        ASSERT_TRUE(limit.set(tasks));
        ASSERT_TRUE(m_run->launch_as_is(how));
        ProgramProcess& node = m_run->node();
        if (node.wait_for_output(test::kRunningLine, kDeadline)) {
            ran = true;
            ASSERT_EQ(0, m_run->stop(kDeadline));
            break;
        }
        ASSERT_TRUE(node.wait_exit(kDeadline));
        const std::string out = node.stdout_text();
        const size_t named = out.find("failed to start the ");
        if (named == std::string::npos) {
            // Below what the logging library's own threads need, nothing of the server starts.
            EXPECT_NE(0, node.exit_code()) << out;
            EXPECT_TRUE(failed.empty()) << out;
            continue;
        }
        EXPECT_EQ(1, node.exit_code()) << out;
        EXPECT_NE(std::string::npos, node.stderr_text().find("failed to start a worker thread.\n"))
            << node.stderr_text();
        const size_t reported = out.find("terminateService !:10007");
        EXPECT_LT(named, reported) << out;
        failed[out.substr(named + 20, out.find(".\n", named) - named - 20)] = out;
    }
    EXPECT_TRUE(ran) << "the program never ran";
    // Some workers end at once when they have nothing to do, so which of the later ones a limit
    // catches varies; the first worker and the pool, five long-lived threads in a row, are
    // always caught.
    for (const char* worker : {"CID down-times handler", "send-file pool"}) {
        EXPECT_EQ(1u, failed.count(worker)) << worker << " never failed to start";
    }
    // Every worker that started before the pool's failure was stopped before it was reported,
    // the pool's own first worker too.
    const std::string& out = failed["send-file pool"];
    const size_t reported = out.find("terminateService !:10007");
    for (const char* ended : {"Ping thread stopped!", "stat-hub handler thread stopped.",
                              "Stat command sender thread stopped!", "sendfile thread stopped!"}) {
        const size_t at = out.find(ended);
        EXPECT_NE(std::string::npos, at) << ended << " missing:\n" << out;
        EXPECT_LT(at, reported) << ended;
    }
    EXPECT_EQ(std::string::npos, out.find(test::kRunningLine)) << out;
}

}  // namespace
}  // namespace tarn
