#pragma once
// Processes that stand for another program in tests of what is left behind by a process:
// one that waits, under a program name of the test's choosing, until the object goes, and
// the pid of one that has already ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarn::test {

class WaitingProcess {
public:
    // `name` null: the test program's own name, as a second run of it has.
    explicit WaitingProcess(const char* name = nullptr) {
        int ready[2];
        if (::pipe(ready) != 0) {
            ADD_FAILURE() << "no pipe for a waiting process";
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            if (name != nullptr)
                ::prctl(PR_SET_NAME, name);
            (void)!::write(ready[1], "x", 1);
            for (;;)
                ::pause();
        }
        // Its name is set once the byte comes; before that it is still a copy of the test.
        char c;
        EXPECT_EQ(1, ::read(ready[0], &c, 1));
        ::close(ready[0]);
        ::close(ready[1]);
    }
    ~WaitingProcess() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    WaitingProcess(const WaitingProcess&) = delete;
    WaitingProcess& operator=(const WaitingProcess&) = delete;

    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

// A pid no process has: a child that has exited and been waited for.
inline pid_t gone_pid() {
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

}  // namespace tarn::test
