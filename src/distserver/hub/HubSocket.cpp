/*
 * Opens TCP connections to the central servers with a non-blocking connect bounded by a deadline,
 * then switches the socket back to blocking mode. Each connect attempt adds to one of two
 * process-wide counters, which connect_counts() reads. Sends and receives pass the held descriptor
 * to the shared socket helpers.
 */
#include "distserver/hub/HubSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/SocketIo.h"

namespace tarn {

namespace {

// Process-wide: every hub thread counts here, the main thread reads for a scrape (relaxed
// atomics; the two need not agree at one instant).
std::atomic<uint64_t> g_connects_succeeded{0};
std::atomic<uint64_t> g_connects_failed{0};

bool set_blocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return false;
    // Only O_NONBLOCK changes; the other status flags read by F_GETFL are written back as they
    // were.
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, wanted) == 0;
}

// Waits for a non-blocking connect to finish; poll is restarted after a signal with the time
// that is left, so the limit holds.
bool wait_connected(int fd, int timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The time left is recomputed on each pass. For example, a 3000 ms limit interrupted by a
        // signal at 1200 ms polls again with about 1800 ms.
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        struct pollfd pfd = {fd, POLLOUT, 0};
        const int rc = ::poll(&pfd, 1, static_cast<int>(left));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            return false;
        if (rc == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        int err = 0;
        socklen_t len = sizeof err;
        // POLLOUT only says that the connect finished. SO_ERROR tells whether it succeeded (for
        // example ECONNREFUSED), and that cause is copied into errno for the caller.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            return false;
        if (err != 0) {
            errno = err;
            return false;
        }
        return true;
    }
}

bool set_timeout(int fd, int option, int ms) {
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

}  // namespace

HubConnectCounts HubSocket::connect_counts() {
    HubConnectCounts counts;
    counts.succeeded = g_connects_succeeded.load(std::memory_order_relaxed);
    counts.failed = g_connects_failed.load(std::memory_order_relaxed);
    return counts;
}

bool HubSocket::connect(const std::string& ip, uint16_t port, int timeout_ms) {
    const bool ok = open_connection(ip, port, timeout_ms);
    (ok ? g_connects_succeeded : g_connects_failed).fetch_add(1, std::memory_order_relaxed);
    return ok;
}

bool HubSocket::open_connection(const std::string& ip, uint16_t port, int timeout_ms) {
    // Closing first makes a reconnect on the same object replace the old descriptor instead of
    // losing it.
    close();
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // A name that never resolved leaves an empty address, which inet_pton rejects here before any
    // socket is created.
    if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
        errno = EINVAL;
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    // After EINTR the connect also goes on in the background, so both cases are awaited the same
    // way.
    if (!ok && (errno == EINPROGRESS || errno == EINTR))
        ok = wait_connected(fd, timeout_ms);
    if (ok)
        ok = set_blocking(fd, true);
    if (!ok) {
        // close can overwrite errno, so the cause of the failure is saved and restored for the
        // caller.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return false;
    }
    m_fd = fd;
    return true;
}

bool HubSocket::set_timeouts(int send_ms, int receive_ms) {
    return m_fd >= 0 && set_timeout(m_fd, SO_SNDTIMEO, send_ms) &&
           set_timeout(m_fd, SO_RCVTIMEO, receive_ms);
}

int64_t HubSocket::send_all(const void* data, size_t length) {
    return tarn::send_all(m_fd, data, length);
}

int HubSocket::recv_exact(void* buffer, size_t length, size_t& received) {
    return tarn::recv_exact(m_fd, buffer, length, &received);
}

void HubSocket::close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

}  // namespace tarn
