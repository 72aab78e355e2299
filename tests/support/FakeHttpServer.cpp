/*
 * Runs a loopback HTTP server for download tests. start binds a kernel-chosen port and starts an
 * accept thread, which gives each connection a thread of its own. A connection thread reads one
 * request head, records its request line, looks the target up in the route table and writes the
 * configured answer, then closes or, for a held route, waits. Routes, request lines and open
 * descriptors share m_lock. stop shuts everything down and joins every thread, and the destructor
 * calls it.
 */
#include "support/FakeHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace tarn::test {
namespace {

// A head that reaches this size without a blank line is handled as it stands, so a client that
// never ends its head cannot grow the buffer without bound.
constexpr size_t kMaxRequestHead = 64 * 1024;

bool send_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL makes a write to a connection the client already closed fail here, instead
        // of raising a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 counts as failure too, so a send that makes no progress cannot loop
        // forever.
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Only the codes the tests use get their own phrase; any other status, say 403, is sent as "403
// Status".
const char* reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 302:
            return "Found";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

}  // namespace

FakeHttpServer::~FakeHttpServer() {
    stop();
}

bool FakeHttpServer::start() {
    m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen_fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0 from the zeroed address, so bind takes a free one and getsockname reads it
    // back into the same structure.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listen_fd, SOMAXCONN) != 0 ||
        ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(m_listen_fd);
        m_listen_fd = -1;
        return false;
    }
    m_port = ntohs(address.sin_port);
    // The accept thread starts only after m_port is known, so url() is right as soon as start
    // returns true.
    m_acceptor = std::thread(&FakeHttpServer::accept_loop, this);
    return true;
}

void FakeHttpServer::stop() {
    // Returns at once when start never succeeded; the exchange makes a second call, such as the
    // destructor's after an explicit stop, do nothing.
    if (m_listen_fd < 0 || m_stopping.exchange(true))
        return;
    // Shutting a listening socket down wakes the accept that waits on it.
    ::shutdown(m_listen_fd, SHUT_RDWR);
    // After the shutdown, accept4 fails with an error other than EINTR or ECONNABORTED, so the
    // loop returns and this join ends.
    m_acceptor.join();
    ::close(m_listen_fd);
    std::vector<std::thread> connections;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (int fd : m_connection_fds)
            ::shutdown(fd, SHUT_RDWR);
        // Held connections wait in recv, and the shutdown makes it return 0 so their threads
        // finish. The threads are joined outside the lock because each one takes m_lock on its way
        // out.
        connections.swap(m_connections);
    }
    for (auto& connection : connections)
        connection.join();
}

std::string FakeHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

void FakeHttpServer::set_route(const std::string& path, Route route) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_routes[path] = std::move(route);
}

void FakeHttpServer::serve(const std::string& path, const std::string& body) {
    Route route;
    route.body = body;
    set_route(path, std::move(route));
}

void FakeHttpServer::stall(const std::string& path, const std::string& body, size_t send_bytes) {
    Route route;
    route.body = body;
    route.send_bytes = send_bytes;
    route.hold_open = true;
    set_route(path, std::move(route));
}

std::vector<std::string> FakeHttpServer::request_lines() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_request_lines;
}

bool FakeHttpServer::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_request_arrived.wait_for(guard, timeout,
                                      [&] { return m_request_lines.size() >= count; });
}

void FakeHttpServer::accept_loop() {
    while (!m_stopping) {
        const int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        m_connection_fds.push_back(fd);
        m_connections.emplace_back(&FakeHttpServer::serve_connection, this, fd);
    }
}

void FakeHttpServer::serve_connection(int fd) {
    std::string head;
    char buffer[4096];
    // Reads until the blank line that ends the head; a request body is never read. If the client
    // closes first, the partial head is used as it is.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestHead) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        head.append(buffer, static_cast<size_t>(n));
    }
    // Without a complete first line nothing is recorded or answered, and the connection is simply
    // closed.
    const size_t line_end = head.find("\r\n");
    if (line_end != std::string::npos) {
        const std::string line = head.substr(0, line_end);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_request_lines.push_back(line);
        }
        m_request_arrived.notify_all();
        const size_t target_start = line.find(' ');
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is substr(4, 2), "/a";
        // with a single space the target runs to the end of the line.
        const size_t target_end = line.find(' ', target_start + 1);
        const std::string target =
            target_start == std::string::npos
                ? std::string()
                : line.substr(target_start + 1, target_end - target_start - 1);
        Route route;
        if (!find_route(target, route)) {
            // Reset first so that a miss carries no stray fields; the answer is 404 with a short
            // body.
            route = Route();
            route.status = 404;
            route.body = "not found\n";
        }
        std::string header = "HTTP/1.1 " + std::to_string(route.status) + " " +
                             reason_phrase(route.status) +
                             "\r\nContent-Type: application/octet-stream\r\n";
        if (route.announce_length)
            header += "Content-Length: " + std::to_string(route.body.size()) + "\r\n";
        if (!route.location.empty())
            header += "Location: " + route.location + "\r\n";
        header += "Connection: close\r\n\r\n";
        // With the default npos the whole body goes out; with send_bytes 10 of a 100-byte body,
        // the header still announces 100 and only 10 follow.
        const size_t body_bytes = std::min(route.send_bytes, route.body.size());
        // The hold is entered only when the header and the partial body were both sent; a failed
        // send goes straight to the close.
        if (send_all(fd, header.data(), header.size()) &&
            send_all(fd, route.body.data(), body_bytes) && route.hold_open) {
            // Nothing more is sent; the client's close or stop() ends the wait.
            while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
            }
        }
    }
    // Closing and forgetting the descriptor under m_lock keeps stop's shutdown pass from reaching
    // a number that was closed and perhaps handed out again.
    std::lock_guard<std::mutex> guard(m_lock);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    m_connection_fds.erase(std::find(m_connection_fds.begin(), m_connection_fds.end(), fd));
}

bool FakeHttpServer::find_route(const std::string& target, Route& route) const {
    std::lock_guard<std::mutex> guard(m_lock);
    const auto found = m_routes.find(target);
    if (found == m_routes.end())
        return false;
    // The route is copied out under the lock, so set_route may replace it while this connection is
    // still answering.
    route = found->second;
    return true;
}

}  // namespace tarn::test
