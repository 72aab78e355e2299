#pragma once
// A socket bound to 127.0.0.1 on a kernel-chosen port, with a pipe through which another thread
// interrupts a wait on it: the scaffolding under the fake servers that run their own threads.
#include <cstdint>
#include <string>

namespace tarn::test {

class LoopbackWakeSocket {
public:
    // `type` is SOCK_STREAM (which also listens) or SOCK_DGRAM. Throws std::runtime_error
    // "<failure>, errno=N" when the socket, the bind, the listen or the pipe fails.
    LoopbackWakeSocket(int type, const std::string& failure);
    ~LoopbackWakeSocket();
    LoopbackWakeSocket(const LoopbackWakeSocket&) = delete;
    LoopbackWakeSocket& operator=(const LoopbackWakeSocket&) = delete;

    int fd() const { return m_fd; }
    uint16_t port() const { return m_port; }

    // Blocks until the socket is readable (true), or until wake() was called or the wait
    // failed (false).
    bool wait_readable() const;
    void wake();
    // Closes the socket and the pipe; once the waiting thread has ended. Safe to call twice.
    void close();

private:
    int m_fd = -1;
    int m_wake_pipe[2] = {-1, -1};
    uint16_t m_port = 0;
};

}  // namespace tarn::test
