/*
 * Records every datagram that reaches a loopback UDP socket, on a thread the constructor starts.
 * The receive loop blocks in the socket's wait until a datagram or a wake-up arrives, then appends
 * each datagram under the mutex and notifies anyone waiting for a count. stop wakes the loop,
 * joins it and only then closes the socket; a second stop returns at once because the thread is no
 * longer joinable.
 */
#include "support/FakeP2SUdpServer.h"

#include <sys/socket.h>

namespace tarn::test {

FakeP2SUdpServer::FakeP2SUdpServer()
    : m_socket(SOCK_DGRAM, "FakeP2SUdpServer: cannot bind 127.0.0.1") {
    m_thread = std::thread([this] { receive_loop(); });
}

FakeP2SUdpServer::~FakeP2SUdpServer() {
    stop();
}

void FakeP2SUdpServer::stop() {
    if (!m_thread.joinable())
        return;
    m_socket.wake();
    m_thread.join();
    // Closed only after the join, so the loop never polls a closed descriptor.
    m_socket.close();
}

void FakeP2SUdpServer::receive_loop() {
    // 65536 bytes is larger than any IPv4 UDP payload, so no datagram is cut short.
    Bytes buffer(65536);
    while (m_socket.wait_readable()) {
        // Non-blocking, so a readiness that yields no datagram makes recv fail and the loop waits
        // again. An empty datagram gives n == 0 and is recorded as an empty entry.
        const ssize_t n = ::recv(m_socket.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0)
            continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_datagrams.emplace_back(buffer.begin(), buffer.begin() + n);
        m_changed.notify_all();
    }
}

std::vector<FakeP2SUdpServer::Bytes> FakeP2SUdpServer::datagrams() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_datagrams;
}

size_t FakeP2SUdpServer::datagram_count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_datagrams.size();
}

bool FakeP2SUdpServer::wait_for_datagrams(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_datagrams.size() >= count; });
}

}  // namespace tarn::test
