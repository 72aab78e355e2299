/*
 * Starts a program with fork and execve, its outputs sent to files, and follows it by polling.
 * waitpid with WNOHANG is the only way the class learns that the program ended. Once reap sees the
 * end, m_pid goes back to -1 and m_exit_code holds the status, so pid checks in the other methods
 * fail from then on. The free functions read /proc for processes this object did not start, poll
 * TCP ports, and put the calling thread into a network namespace of its own. Every wait loop
 * sleeps kPollInterval between checks and stops at a deadline.
 */
#include "support/ProgramProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace tarn::test {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

ProgramProcess::~ProgramProcess() {
    // running() reaps a child that has already ended; only a live one is killed, then waited for
    // so that it does not stay a zombie.
    if (m_pid > 0 && running()) {
        ::kill(m_pid, SIGKILL);
        reap(0);
    }
}

bool ProgramProcess::start(const std::string& binary, const std::vector<std::string>& args,
                           const std::string& workdir, const Env& env,
                           const std::string& output_prefix) {
    m_output_prefix = output_prefix;
    m_exit_code = -1;
    // Everything the child needs is prepared before fork: only async-signal-safe calls after.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        bool replaced = false;
        for (const auto& kv : env) {
            replaced = replaced || entry.compare(0, kv.first.size() + 1, kv.first + "=") == 0;
        }
        if (!replaced) {
            env_strings.push_back(entry);
        }
    }
    for (const auto& kv : env) {
        if (!kv.second.empty()) {
            env_strings.push_back(kv.first + "=" + kv.second);
        }
    }
    std::vector<char*> envp;
    for (std::string& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    // The binary is both argv[0] and the path given to execve, which does not search PATH, so a
    // bare name fails.
    std::vector<std::string> argv_strings{binary};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : argv_strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    // Close-on-exec keeps these three descriptors out of the child; the dup2 copies on 0, 1 and 2
    // lose that flag and survive exec.
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out =
        ::open((output_prefix + ".stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err =
        ::open((output_prefix + ".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0 || err < 0) {
        return false;
    }
    m_pid = ::fork();
    if (m_pid == 0) {
        // The signal mask is inherited across exec, so one blocked in the test would stay blocked
        // in the program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // 126 and 127 let exit_code() tell a bad working directory from a failed exec.
        if (::chdir(workdir.c_str()) != 0) {
            ::_exit(126);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in);
    ::close(out);
    ::close(err);
    // A failed fork leaves m_pid at -1, so the object acts as if nothing had started.
    return m_pid > 0;
}

bool ProgramProcess::reap(int options) {
    int status = 0;
    pid_t r;
    do {
        // EINTR retries; with WNOHANG a live child makes waitpid return 0, which is not m_pid, so
        // the result is false.
        r = ::waitpid(m_pid, &status, options);
    } while (r < 0 && errno == EINTR);
    if (r != m_pid) {
        return false;
    }
    m_exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    m_pid = -1;
    return true;
}

bool ProgramProcess::running() {
    // Reaps as a side effect, so exit_code() is valid once this returns false.
    return m_pid > 0 && !reap(WNOHANG);
}

bool ProgramProcess::signal(int sig) {
    return m_pid > 0 && ::kill(m_pid, sig) == 0;
}

bool ProgramProcess::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (running()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

std::string ProgramProcess::stdout_text() const {
    return read_file(m_output_prefix + ".stdout");
}
std::string ProgramProcess::stderr_text() const {
    return read_file(m_output_prefix + ".stderr");
}

bool ProgramProcess::wait_for_output(const std::string& fragment,
                                     std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Sampled before the outputs are read, so lines printed just before the exit are still
        // found on the last read.
        const bool alive = running();
        if (stdout_text().find(fragment) != std::string::npos ||
            stderr_text().find(fragment) != std::string::npos) {
            return true;
        }
        if (!alive || Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

bool process_running(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The state follows the command name, which may itself hold parentheses.
    const size_t paren = stat.rfind(')');
    // The state letter stands two characters after the last ')'; a missing /proc entry reads as
    // empty and gives false, as do Z (zombie) and X (dead).
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' &&
           stat[paren + 2] != 'X';
}

uint64_t bytes_read_by(pid_t pid) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/io"));
    std::string key;
    uint64_t value = 0;
    // Reads "key value" pairs; the loop also ends at the first token that is not a number.
    while (in >> key >> value) {
        if (key == "rchar:")
            return value;
    }
    return 0;
}

bool wait_for_port(uint16_t port, std::chrono::milliseconds timeout, ProgramProcess* alive,
                   const char* ip) {
    const auto deadline = Clock::now() + timeout;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &addr.sin_addr);
    for (;;) {
        // A new socket for each attempt, since one whose connect has failed is closed rather than
        // tried again.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (connected) {
            return true;
        }
        if ((alive != nullptr && !alive->running()) || Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

bool enter_private_network(std::string& why) {
    // Only the calling thread moves, and programs started from it afterwards.
    if (::unshare(CLONE_NEWNET) != 0) {
        why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno) +
              " (whole-program tests need root)";
        return false;
    }
    // The same as `ip link set lo up`, without needing the tool.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    // The current flags are read first, so setting IFF_UP keeps the others; errno below comes from
    // whichever call failed last.
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    if (!up) {
        why = std::string("cannot bring the loopback device up: ") + std::strerror(errno);
    }
    return up;
}

}  // namespace tarn::test
