/*
 * Thin wrappers over the POSIX socket calls that retry interrupted calls and fold errno into a few
 * return codes. Addresses travel as 32-bit values in network byte order; ip_to_string and
 * resolve_host turn them into dotted text. connect_to gives a socket that the caller owns, and the
 * send and receive helpers differ only in whether they block and in what they report when data
 * stops short.
 */
#include "common/SocketIo.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/UniqueFd.h"

namespace tarn {

namespace {

bool would_block(int err) {
    // EINPROGRESS counts as would-block here as well as EAGAIN and EWOULDBLOCK.
    return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS;
}

// One end's address of an IPv4 socket (getsockname or getpeername); 0 for anything else.
uint32_t ipv4_address_of(int fd, int (*get_name)(int, sockaddr*, socklen_t*)) {
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    std::memset(&addr, 0, sizeof addr);
    if (fd < 0 || get_name(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        addr.sin_family != AF_INET) {
        return 0;
    }
    return addr.sin_addr.s_addr;
}

}  // namespace

std::string ip_to_string(uint32_t address) {
    const auto* b = reinterpret_cast<const uint8_t*>(&address);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

std::string resolve_host(const std::string& host) {
    if (host.empty())
        return std::string();
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    // Without a socket type getaddrinfo lists each address once per type; asking for stream
    // sockets alone keeps one entry per address.
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
        return std::string();
    }
    std::string ip;
    for (struct addrinfo* p = res; p != nullptr; p = p->ai_next) {
        if (p->ai_family == AF_INET) {
            ip = ip_to_string(reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr.s_addr);
            break;
        }
    }
    // After a successful lookup the list is freed on every path, including when no IPv4 entry was
    // found.
    freeaddrinfo(res);
    return ip;
}

int connect_to(const std::string& ip, uint16_t port) {
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // Only dotted IPv4 text passes inet_pton; a host name must go through resolve_host first.
    if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1)
        return -1;
    // UniqueFd closes the socket on every early return; only release at the end gives it to the
    // caller.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return -1;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // A connect interrupted by a signal carries on in the background; wait for its outcome
        // rather than calling connect again.
        bool connected = false;
        if (errno == EINTR) {
            struct pollfd pfd = {fd.get(), POLLOUT, 0};
            int rc;
            do {
                rc = ::poll(&pfd, 1, -1);
            } while (rc < 0 && errno == EINTR);
            int err = 0;
            socklen_t len = sizeof err;
            // poll waits without limit for writability; SO_ERROR then carries the outcome of the
            // connect that ran in the background.
            connected =
                rc > 0 && getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
        if (!connected)
            return -1;
    }
    return fd.release();
}

bool set_socket_timeouts(int fd, int seconds) {
    if (fd < 0)
        return false;
    struct timeval tv;
    // With 0 seconds neither direction times out.
    tv.tv_sec = seconds;
    tv.tv_usec = 0;
    // When the send time-out cannot be set, the receive time-out is not tried.
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

uint32_t local_address_of(int fd) {
    return ipv4_address_of(fd, ::getsockname);
}

uint32_t peer_address_of(int fd) {
    return ipv4_address_of(fd, ::getpeername);
}

std::string peer_address_string(int fd) {
    uint32_t a = peer_address_of(fd);
    return a == 0 ? std::string() : ip_to_string(a);
}

int64_t send_all(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    size_t sent = 0;
    while (sent < len) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE rather than raise SIGPIPE.
        ssize_t n = ::send(fd, p + sent, len - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        sent += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(sent);
}

int64_t send_nonblocking(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    size_t sent = 0;
    while (sent < len) {
        // MSG_DONTWAIT makes each call non-blocking even on a blocking socket.
        ssize_t n = ::send(fd, p + sent, len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (would_block(errno))
                break;
            return -1;
        }
        sent += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(sent);
}

int64_t recv_nonblocking(int fd, void* buf, size_t len, size_t& received) {
    char* p = static_cast<char*>(buf);
    received = 0;
    while (received < len) {
        ssize_t n = ::recv(fd, p + received, len - received, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (would_block(errno))
                return kRecvWouldBlock;
            return -1;
        }
        if (n == 0)
            return 0;
        received += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(received);
}

int recv_exact(int fd, void* buf, size_t len, size_t* received) {
    char* p = static_cast<char*>(buf);
    size_t got = 0;
    // Starts at 1, so a len of 0 returns 1 without reading.
    int r = 1;
    while (got < len) {
        ssize_t n = ::recv(fd, p + got, len - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            r = -1;
            break;
        }
        if (n == 0) {
            r = 0;
            break;
        }
        got += static_cast<size_t>(n);
    }
    if (received != nullptr)
        *received = got;
    return r;
}

}  // namespace tarn
