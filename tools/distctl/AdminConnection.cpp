/*
 * Opens a TCP connection to an IPv4 admin port with a bounded wait: the socket is created
 * non-blocking, a pending connect is polled for writability until a deadline, and the socket is
 * then switched back to blocking for the caller's exchanges. Each failure path in open() goes
 * through fail(), which closes any descriptor and records a Failure kind and a one-line reason, so
 * socket() is -1 after a failed open(). The destructor closes a descriptor still held.
 */
#include "distctl/AdminConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/SocketIo.h"

namespace tarn::distctl {

AdminConnection::~AdminConnection() {
    if (m_fd >= 0)
        ::close(m_fd);
}

// Closes first so that a failed open() leaves no descriptor behind, and returns false so callers
// can write return fail(...) in one step.
bool AdminConnection::fail(Failure failure, const std::string& reason) {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_failure = failure;
    m_reason = reason;
    return false;
}

bool AdminConnection::open(const std::string& host, uint16_t port, int timeout_ms) {
    // Set before resolving so that each reason below, the time-out ones included, can name the
    // peer.
    m_peer = host + ":" + std::to_string(port);
    const std::string ip = resolve_host(host);
    if (ip.empty())
        return fail(Failure::unknown_host, "cannot resolve host " + host);

    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);

    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fd < 0)
        return fail(Failure::unreachable,
                    std::string("cannot create a socket: ") + strerror(errno));
    // Non-blocking only while connecting, so that the time-out bounds the wait for the peer.
    int rc = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    // A zero rc means the connect finished at once; err then stays 0, the poll is skipped and the
    // socket goes straight to blocking mode.
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
        // The deadline is fixed once, so a poll interrupted by EINTR retries with only what
        // remains of the budget, not the whole time-out again.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  end - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0)
                return fail(Failure::timed_out, "timed out connecting to " + m_peer);
            struct pollfd pfd = {m_fd, POLLOUT, 0};
            rc = ::poll(&pfd, 1, static_cast<int>(left));
            if (rc < 0 && errno == EINTR)
                continue;
            if (rc == 0)
                return fail(Failure::timed_out, "timed out connecting to " + m_peer);
            if (rc < 0) {
                err = errno;
                break;
            }
            // Writability only says the attempt ended; SO_ERROR tells whether it succeeded (0) or
            // why not, such as ECONNREFUSED, which the checks below map to a Failure.
            socklen_t len = sizeof err;
            if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                err = errno;
            break;
        }
    }
    if (err == ECONNREFUSED)
        return fail(Failure::refused, "connection refused by " + m_peer);
    if (err == ETIMEDOUT)
        return fail(Failure::timed_out, "timed out connecting to " + m_peer);
    if (err != 0)
        return fail(Failure::unreachable, "cannot connect to " + m_peer + ": " + strerror(err));
    // O_NONBLOCK is cleared so that later reads and writes on socket() block, as the header
    // promises.
    const int flags = ::fcntl(m_fd, F_GETFL);
    if (flags < 0 || ::fcntl(m_fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return fail(Failure::unreachable,
                    std::string("cannot configure the socket: ") + strerror(errno));
    // Reset so that a reused object does not keep reporting the failure of an earlier attempt.
    m_failure = Failure::none;
    m_reason.clear();
    return true;
}

}  // namespace tarn::distctl
