/*
 * Provides the socket plumbing the fake TCP servers build on. The constructor binds a listener to
 * a kernel-chosen loopback port, and start runs accept_loop on one thread, which calls the derived
 * serve for each connection in turn and closes it afterwards. Every wait goes through
 * wait_readable, which polls the socket together with the read end of a wake pipe. stop writes one
 * byte that is never read, so the pipe stays readable and the accept wait and every later read in
 * serve give up; stop then joins the thread and closes the listener.
 */
#include "support/LoopbackTcpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tarn::test {

LoopbackTcpServer::LoopbackTcpServer() {
    m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen_fd < 0 || ::pipe2(m_wake, O_CLOEXEC) != 0)
        throw std::runtime_error("fake server: socket or pipe failed");
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname below reads the chosen port back.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listen_fd, 16) != 0 ||
        ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("fake server: bind or listen failed");
    m_port = ntohs(addr.sin_port);
}

LoopbackTcpServer::~LoopbackTcpServer() {
    stop();
    // The pipe outlives stop, since the joined thread may have polled it up to the end.
    for (int fd : {m_wake[0], m_wake[1]}) {
        if (fd >= 0)
            ::close(fd);
    }
}

void LoopbackTcpServer::start() {
    m_thread = std::thread(&LoopbackTcpServer::accept_loop, this);
}

void LoopbackTcpServer::stop() {
    // exchange lets only the first call write the wake byte; a repeated call finds nothing to join
    // and the listener already at -1.
    if (!m_stopping.exchange(true)) {
        const char byte = 0;
        [[maybe_unused]] ssize_t n = ::write(m_wake[1], &byte, 1);
    }
    // Joined before the listener is closed, so accept_loop never polls a closed descriptor.
    if (m_thread.joinable())
        m_thread.join();
    if (m_listen_fd >= 0) {
        ::close(m_listen_fd);
        m_listen_fd = -1;
    }
}

bool LoopbackTcpServer::wait_readable(int fd, int timeout_ms) const {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    for (;;) {
        const int rc = ::poll(fds, 2, timeout_ms);
        // A signal restarts the poll with the full timeout.
        if (rc < 0 && errno == EINTR)
            continue;
        // rc 0 is a timeout. A readable wake pipe, or the flag that stop sets just before writing
        // the byte, ends the wait even when data is waiting on fd.
        if (rc <= 0 || (fds[1].revents & POLLIN) != 0 || stopping())
            return false;
        // Hang-up and error count as readable, so the following recv reports the close or error
        // instead of waiting on.
        return (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
}

void LoopbackTcpServer::accept_loop() {
    while (wait_readable(m_listen_fd, -1)) {
        // A failed accept is skipped and the loop waits again.
        const int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // serve runs on the accepting thread, so later connections wait in the backlog of 16 until
        // this one ends.
        serve(fd);
        ::close(fd);
    }
}

int LoopbackTcpServer::read_exact(int fd, void* buffer, size_t length, int timeout_ms) const {
    char* p = static_cast<char*>(buffer);
    size_t got = 0;
    while (got < length) {
        if (!wait_readable(fd, timeout_ms))
            return -1;
        const ssize_t n = ::recv(fd, p + got, length - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        // Peer closing after 3 of 12 bytes gives -1; closing before any byte gives 0.
        if (n == 0)
            return got == 0 ? 0 : -1;
        got += static_cast<size_t>(n);
    }
    return 1;
}

bool LoopbackTcpServer::write_all(int fd, const void* data, size_t length) const {
    const char* p = static_cast<const char*>(data);
    size_t sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the test process.
        const ssize_t n = ::send(fd, p + sent, length - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A send of 0 bytes also counts as failure, so the loop cannot spin without progress.
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

void LoopbackTcpServer::hold(int fd) const {
    char scratch[256];
    // No time limit: only the peer closing, a receive error or stop ends the hold; incoming data
    // is discarded so the peer's sends never block.
    while (wait_readable(fd, -1)) {
        const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
        if (n == 0 || (n < 0 && errno != EINTR))
            return;
    }
}

}  // namespace tarn::test
