/*
 * Runs Xvfb as a child process for tests. start() finds the binary in $PATH, forks it with
 * -displayfd pointing at a pipe, and reads back the display number it writes, giving up after
 * kStartLimit. stop() sends SIGTERM, reaps the child, and moves to SIGKILL after kStopLimit.
 * stop() is called by the destructor and by a failed start. It resets the pid and display, so a
 * second call does nothing.
 */
#include "support/XvfbServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace tarn::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr auto kStopLimit = std::chrono::seconds(10);

// Full path of `program` in $PATH, empty when it is not there.
std::string find_in_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    // Using `<=` lets the entry after the last colon be tried too. An empty entry (end == start)
    // is skipped instead of being searched as the current directory.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return std::string();
}

}  // namespace

XvfbServer::~XvfbServer() {
    stop();
}

bool XvfbServer::start(std::string& why) {
    const std::string binary = find_in_path("Xvfb");
    if (binary.empty()) {
        why = "Xvfb is not installed (Debian package xvfb)";
        return false;
    }
    int ready[2];
    if (::pipe(ready) != 0) {
        why = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // Xvfb writes the display number it chose to this descriptor once it accepts clients.
    const std::string fd_arg = std::to_string(ready[1]);
    std::vector<std::string> args{binary, "-displayfd", fd_arg, "-nolisten",
                                  "tcp",  "-screen",    "0",    "640x480x24"};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // O_CLOEXEC keeps this descriptor itself out of the executed server, while its dup2 copies on
    // 0, 1 and 2 stay open there.
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);

    m_pid = ::fork();
    if (m_pid == 0) {
        ::close(ready[0]);
        if (null_fd >= 0) {
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
        }
        ::setsid();
        ::execv(binary.c_str(), argv.data());
        // Reached only when execv fails.
        _exit(127);
    }
    ::close(ready[1]);
    if (null_fd >= 0)
        ::close(null_fd);
    if (m_pid < 0) {
        ::close(ready[0]);
        why = std::string("fork: ") + std::strerror(errno);
        return false;
    }

    std::string number;
    const auto end = Clock::now() + kStartLimit;
    bool complete = false;
    while (!complete && Clock::now() < end) {
        pollfd p{ready[0], POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        // The wait is the time left, but at least 1 ms, so a remaining fraction of a millisecond
        // does not become a zero time-out. A time-out or an interrupted poll goes back to the
        // deadline check.
        if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 1))) <= 0)
            continue;
        char c = 0;
        const ssize_t n = ::read(ready[0], &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file or a read error means Xvfb closed the pipe before finishing its line.
        if (n <= 0)
            break;
        // A newline completes only a non-empty number: "1\n" gives display ":1", while a bare
        // newline keeps the loop reading.
        if (c == '\n')
            complete = !number.empty();
        else
            number.push_back(c);
    }
    ::close(ready[0]);
    if (!complete) {
        why = "Xvfb did not start (no display number within " +
              std::to_string(kStartLimit.count()) + " s)";
        stop();
        return false;
    }
    m_display = ":" + number;
    return true;
}

void XvfbServer::stop() {
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    const auto end = Clock::now() + kStopLimit;
    int status = 0;
    // Checks every 10 ms without blocking. Any non-zero result, the pid once reaped or -1 on
    // error, ends the wait.
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (Clock::now() > end) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_pid = -1;
    m_display.clear();
}

}  // namespace tarn::test
