#include "support/FakeP2SUdpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tarn::test {

FakeP2SUdpServer::FakeP2SUdpServer() {
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(m_wake_pipe, O_CLOEXEC) != 0) {
        const int err = errno;
        if (m_fd >= 0)
            ::close(m_fd);
        throw std::runtime_error("FakeP2SUdpServer: cannot bind 127.0.0.1, errno=" +
                                 std::to_string(err));
    }
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] { receive_loop(); });
}

FakeP2SUdpServer::~FakeP2SUdpServer() {
    stop();
}

void FakeP2SUdpServer::stop() {
    if (!m_thread.joinable())
        return;
    const char wake = 'x';
    (void)!::write(m_wake_pipe[1], &wake, 1);
    m_thread.join();
    ::close(m_fd);
    ::close(m_wake_pipe[0]);
    ::close(m_wake_pipe[1]);
}

void FakeP2SUdpServer::receive_loop() {
    Bytes buffer(65536);
    for (;;) {
        struct pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake_pipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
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
