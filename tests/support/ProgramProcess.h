#pragma once
// A program started by a whole-program test: its standard output and error captured in files,
// signals, waiting with deadlines (never fixed sleeps), and a kill on destruction so that no
// test leaves a process behind.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarn::test {

class ProgramProcess {
public:
    using Env = std::vector<std::pair<std::string, std::string>>;

    ProgramProcess() = default;
    ~ProgramProcess();
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;

    // Starts `binary` with `args` in `workdir`, the environment of the test changed by `env` (a
    // pair with an empty value removes the variable), standard input on /dev/null and the two
    // outputs in <output_prefix>.stdout / .stderr.
    bool start(const std::string& binary, const std::vector<std::string>& args,
               const std::string& workdir, const Env& env, const std::string& output_prefix);

    pid_t pid() const { return m_pid; }
    bool running();
    bool signal(int sig);
    // True when the process ended before the deadline; exit_code() then holds its exit status,
    // or 128 + the signal number when a signal ended it.
    bool wait_exit(std::chrono::milliseconds timeout);
    int exit_code() const { return m_exit_code; }

    std::string stdout_text() const;
    std::string stderr_text() const;
    // Waits until standard output or error holds `fragment`; false at the deadline or when the
    // process ended without printing it.
    bool wait_for_output(const std::string& fragment, std::chrono::milliseconds timeout);

private:
    bool reap(int options);

    pid_t m_pid = -1;
    int m_exit_code = -1;
    std::string m_output_prefix;
};

// True while the process exists and has not ended (a zombie has ended): for processes the test
// did not start itself, such as a service the service manager started.
bool process_running(pid_t pid);

// Bytes the process has read so far, from any file or socket, by all its threads; 0 once it is
// gone. Shows from outside whether a file is being read.
uint64_t bytes_read_by(pid_t pid);

// Waits until a TCP connection to ip:port succeeds. Gives up at the deadline, or as soon as
// `alive` (when given) has ended.
bool wait_for_port(uint16_t port, std::chrono::milliseconds timeout,
                   ProgramProcess* alive = nullptr, const char* ip = "127.0.0.1");

// Moves the calling thread (and the programs it starts from now on) into a network namespace
// of its own with the loopback device up, so that fixed ports never clash between tests.
// False with the reason when that is not permitted (it needs root).
bool enter_private_network(std::string& why);

}  // namespace tarn::test
