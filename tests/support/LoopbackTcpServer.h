#pragma once
// Base of the fake central servers: a TCP server on 127.0.0.1 with a kernel-chosen port whose
// one thread accepts connections and serves them one after another. Every read waits with a
// limit and gives up as soon as the server is stopping, so a test never hangs on its fake.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace tarn::test {

class LoopbackTcpServer {
public:
    LoopbackTcpServer(const LoopbackTcpServer&) = delete;
    LoopbackTcpServer& operator=(const LoopbackTcpServer&) = delete;

    uint16_t port() const { return m_port; }
    static std::string address() { return "127.0.0.1"; }

protected:
    // Binds and listens; the thread starts with start(), called by the derived constructor once
    // the object is complete.
    LoopbackTcpServer();
    // Derived destructors call stop() first, so that serve() never runs on a half-destroyed
    // object.
    virtual ~LoopbackTcpServer();

    void start();
    // Wakes the thread, waits for it and closes the listening socket. Safe to call twice.
    void stop();
    bool stopping() const { return m_stopping.load(); }

    // One accepted connection; the base closes it afterwards.
    virtual void serve(int fd) = 0;

    // Exactly `length` bytes: 1 when done, 0 when the peer closed before the first byte, -1 when
    // it closed part way, on an error, after `timeout_ms` without data or when stopping.
    int read_exact(int fd, void* buffer, size_t length, int timeout_ms = 5000) const;
    bool write_all(int fd, const void* data, size_t length) const;
    // Keeps the connection open without answering until the peer closes it or the server stops.
    void hold(int fd) const;

private:
    void accept_loop();
    // Waits until fd is readable; false when stopping or after timeout_ms (-1: no limit).
    bool wait_readable(int fd, int timeout_ms) const;

    int m_listen_fd = -1;
    int m_wake[2] = {-1, -1};  // written by stop() to interrupt every wait of the thread
    uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

}  // namespace tarn::test
