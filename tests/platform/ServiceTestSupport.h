#pragma once
// Helpers shared by the service tests: a copy of the test service in a temporary runtime tree,
// child processes with captured output, and polling against a deadline.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ServiceManager.h"
#include "support/ProgramProcess.h"
#include "support/TempDir.h"

namespace tarn::test {

constexpr std::chrono::seconds kDeadline{30};

// Polls `condition` every 10 ms until it holds or the deadline passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = kDeadline) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A temporary runtime tree with the test service copied into bin/ and a manager state
// directory beside it. Service processes still running at the end are killed.
class ServiceTree {
public:
    ServiceTree() : scm_dir(dir.path() + "/scm"), bin_dir(dir.path() + "/bin") {
        std::filesystem::create_directories(bin_dir);
        binary = bin_dir + "/tarn_test_service";
        std::filesystem::copy_file(TARN_TEST_SERVICE_BINARY, binary);
    }
    ~ServiceTree() {
        for (pid_t pid : pids) {
            if (process_running(pid))
                ::kill(pid, SIGKILL);
        }
    }

    void set_mode(const std::string& mode) const { dir.write("bin/mode", mode); }
    void set_name(const std::string& name) const { dir.write("bin/name", name); }
    // Remembers a service process so that it never outlives the test.
    void track(pid_t pid) { pids.push_back(pid); }

    TempDir dir;
    std::string scm_dir;
    std::string bin_dir;
    std::string binary;
    std::vector<pid_t> pids;
};

// A child process with standard input on /dev/null (or the given terminal) and standard output
// captured.
class Child {
public:
    Child(const std::string& binary, const std::vector<std::string>& args,
          const std::vector<std::pair<std::string, std::string>>& env = {},
          const std::string& stdin_path = "/dev/null") {
        int out[2];
        if (::pipe(out) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::unsetenv(kScmServiceEnv);
            for (const auto& [key, value] : env)
                ::setenv(key.c_str(), value.c_str(), 1);
            int in_fd = ::open(stdin_path.c_str(), O_RDWR);
            ::dup2(in_fd, 0);
            ::dup2(out[1], 1);
            ::close(out[0]);
            std::vector<char*> argv{const_cast<char*>(binary.c_str())};
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(binary.c_str(), argv.data());
            _exit(126);
        }
        ::close(out[1]);
        m_out = out[0];
    }
    ~Child() {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0)
            ::close(m_out);
    }

    pid_t pid() const { return m_pid; }
    const std::string& output() const { return m_output; }

    // Reads output until it contains `text` or the deadline passes.
    bool read_until(const std::string& text) {
        auto end = std::chrono::steady_clock::now() + kDeadline;
        while (m_output.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !read_some(static_cast<int>(left.count())))
                return false;
        }
        return true;
    }

    // Exit code, -2 when killed by a signal, -1 when it did not end before the deadline.
    int wait_exit() {
        auto end = std::chrono::steady_clock::now() + kDeadline;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_reaped = true;
                while (read_some(0)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
            }
            read_some(10);
        }
        return -1;
    }

private:
    bool read_some(int timeout_ms) {
        struct pollfd p {
            m_out, POLLIN, 0
        };
        if (::poll(&p, 1, timeout_ms) <= 0)
            return false;
        char buffer[512];
        ssize_t n = ::read(m_out, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        m_output.append(buffer, static_cast<size_t>(n));
        return true;
    }

    pid_t m_pid = -1;
    int m_out = -1;
    bool m_reaped = false;
    std::string m_output;
};

}  // namespace tarn::test
