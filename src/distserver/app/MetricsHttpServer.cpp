/*
 * Serves a small loopback HTTP endpoint from the main thread's event server. open() binds the
 * listening socket and registers it. A read event on that socket accepts clients. On a client
 * socket, handle_read gathers bytes up to the blank line that ends the request head; answer() then
 * builds the whole reply from the page map, and flush() writes it. When the socket stops taking
 * bytes, flush() moves the registration from reading to writing, and handle_write resumes there.
 * Every finished, failed or idle connection goes through close_client, which keeps m_clients and
 * the event server in step.
 */
#include "distserver/app/MetricsHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/Logging.h"
#include "distserver/event/IOEventServer.h"

TARN_CLASS_LOGGER(MetricsHttpServer)

namespace tarn {

namespace {

// Every reply carries its body length and "Connection: close", matching the one request each
// connection is allowed.
std::string http_response(const char* status, const char* type, const std::string& body) {
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

}  // namespace

// Client sockets are closed here, but the listening socket is only unregistered; its UniqueFd
// closes it afterwards. The checks let this run when no event server is set.
MetricsHttpServer::~MetricsHttpServer() {
    for (auto& entry : m_clients) {
        if (get_event_server() != nullptr)
            get_event_server()->notify_fd_closed(entry.first);
        ::close(entry.first);
    }
    if (m_listen_fd && get_event_server() != nullptr)
        get_event_server()->notify_fd_closed(m_listen_fd.get());
}

bool MetricsHttpServer::open(uint16_t port, IOEventServer& server) {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!s) {
        LOG4CPLUS_ERROR(logger(), "create metrics server socket failed, errno=" << errno);
        return false;
    }
    // SO_REUSEADDR lets a restart bind the port again while old connections linger in TIME_WAIT. A
    // failure of this call is ignored.
    int one = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        LOG4CPLUS_ERROR(logger(), "Cannot bind metrics port " << port << " and errno is " << errno);
        return false;
    }
    if (::listen(s.get(), SOMAXCONN) != 0) {
        LOG4CPLUS_ERROR(logger(),
                        "Cannot listen on metrics port " << port << " and errno is " << errno);
        return false;
    }
    // With port 0 the kernel picks the port; getsockname reads back the real one, so m_port and
    // the log show it.
    socklen_t len = sizeof addr;
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    event_info info;
    info.callback = this;
    // On every failure return before the move, `s` still owns the socket and closes it.
    if (!server.add_event(s.get(), EV_READ | EV_PERSIST, &info)) {
        LOG4CPLUS_ERROR(logger(), "failed to register the metrics port " << port);
        return false;
    }
    // m_listen_fd is set only once registration has succeeded, so the listening-socket checks in
    // handle_read and handle_error match only a registered socket.
    m_listen_fd = std::move(s);
    m_port = ntohs(addr.sin_port);
    LOG4CPLUS_INFO(logger(), "metrics server is listening on 127.0.0.1:" << m_port);
    return true;
}

// Only the request line is parsed. Method and target are the text before the first and the second
// space, so "GET /metrics?x=1 HTTP/1.1" gives "GET" and "/metrics". A line with fewer than two
// spaces gets 400; a well-formed line with another method gets 405.
std::string MetricsHttpServer::answer(const std::string& head) const {
    const size_t line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    const size_t sp1 = line.find(' ');
    // When the first space is missing, sp2 is npos too, so one test covers both.
    const size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos)
        return http_response("400 Bad Request", "text/plain", "bad request\n");
    const std::string method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    target = target.substr(0, target.find('?'));
    if (method != "GET" && method != "HEAD") {
        return http_response("405 Method Not Allowed", "text/plain", "only GET\n");
    }
    const auto page = m_pages.find(target);
    if (page == m_pages.end())
        return http_response("404 Not Found", "text/plain",
                             "the figures are at /metrics, the status page at /\n");
    // A page without a render function answers 200 with an empty body.
    std::string reply = http_response("200 OK", page->second.content_type.c_str(),
                                      page->second.render ? page->second.render() : std::string());
    // HEAD keeps the headers, Content-Length included, and cuts everything after the blank line.
    if (method == "HEAD")
        reply.resize(reply.find("\r\n\r\n") + 4);
    return reply;
}

int MetricsHttpServer::handle_read(int fd, event_info*) {
    if (m_listen_fd && fd == m_listen_fd.get()) {
        accept_clients();
        return 0;
    }
    auto it = m_clients.find(fd);
    // An fd this handler does not track is dropped from the event server and closed so that it
    // stops firing.
    if (it == m_clients.end()) {
        get_event_server()->notify_fd_closed(fd);
        ::close(fd);
        return -1;
    }
    Client& c = it->second;
    char buf[2048];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            // While answering, further input is still read, to drain the socket, but it is
            // discarded.
            if (!c.answering)
                c.in.append(buf, static_cast<size_t>(n));
            // The limit counts all buffered input, so a head longer than 8192 bytes closes the
            // connection without an answer.
            if (c.in.size() > kMaxRequestBytes) {
                LOG4CPLUS_WARN(logger(), "metrics request on fd " << fd << " too long, closed.");
                close_client(fd);
                return -1;
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // The peer closed (or failed) before its request was complete.
        if (!c.answering) {
            close_client(fd);
            return -1;
        }
        // Once answering, end of input is ignored: the reply is still written, and flush() closes
        // the connection on a send error.
        break;
    }
    if (c.answering)
        return 0;
    // Only the head up to the blank line is used; a request body is never read. The text passed on
    // keeps the head's last "\r\n".
    const size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos)
        return 0;
    // flush() may close the client and erase `c`, so nothing touches `c` after it.
    c.answering = true;
    c.out = answer(c.in.substr(0, end + 2));
    c.in.clear();
    flush(fd, c);
    return 0;
}

int MetricsHttpServer::handle_write(int fd, event_info*) {
    auto it = m_clients.find(fd);
    if (it == m_clients.end())
        return -1;
    flush(fd, it->second);
    return 0;
}

// An error on the listening socket is only logged, and the socket stays registered; a client in
// error is closed.
int MetricsHttpServer::handle_error(int fd, event_info*) {
    if (m_listen_fd && fd == m_listen_fd.get()) {
        LOG4CPLUS_WARN(logger(), "metrics listen socket fd " << fd << " is in error state.");
        return 0;
    }
    close_client(fd);
    return -1;
}

void MetricsHttpServer::handle_timeout(int fd, event_info*) {
    LOG4CPLUS_INFO(logger(), "metrics client fd " << fd << " idle, closed.");
    close_client(fd);
}

// Accepts until the queue is empty, since one read event can stand for several pending
// connections. A connection aborted while queued is skipped.
void MetricsHttpServer::accept_clients() {
    for (;;) {
        const int client =
            ::accept4(m_listen_fd.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                LOG4CPLUS_WARN(logger(), "accept() on the metrics port failed, errno=" << errno);
            return;
        }
        // With kMaxClients open, make_room closes the oldest client still waiting for its request.
        // For example, with 8 open and 3 answering, the lowest `accepted` of the other 5 goes. If
        // all 8 are answering, the newcomer is closed instead.
        if (m_clients.size() >= kMaxClients && !make_room()) {
            LOG4CPLUS_WARN(logger(), "too many metrics clients, connection closed.");
            ::close(client);
            continue;
        }
        event_info info;
        info.timeout = kIdleTimeoutMs;
        info.callback = this;
        // A socket the event server refuses is closed and never enters m_clients.
        if (!get_event_server()->add_event(client, EV_READ | EV_PERSIST, &info)) {
            ::close(client);
            continue;
        }
        Client c;
        // m_accepted only grows, so `accepted` orders the clients by arrival for make_room.
        c.accepted = ++m_accepted;
        m_clients.emplace(client, std::move(c));
    }
}

// Clients being answered are never chosen; the scan is linear over at most kMaxClients entries.
bool MetricsHttpServer::make_room() {
    auto oldest = m_clients.end();
    for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
        if (!it->second.answering &&
            (oldest == m_clients.end() || it->second.accepted < oldest->second.accepted))
            oldest = it;
    }
    if (oldest == m_clients.end())
        return false;
    LOG4CPLUS_WARN(logger(), "metrics client fd " << oldest->first
                                                  << " has waited longest for its request, closed "
                                                     "for a new connection.");
    close_client(oldest->first);
    return true;
}

void MetricsHttpServer::flush(int fd, Client& c) {
    while (c.sent < c.out.size()) {
        // MSG_NOSIGNAL makes a send to a vanished peer fail with an error instead of raising
        // SIGPIPE; the loop then breaks and closes.
        const ssize_t n = ::send(fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) {
            c.sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            event_info info;
            info.timeout = kIdleTimeoutMs;
            info.callback = this;
            // Only writability matters now; a client that already half-closed would keep the
            // socket readable for ever.
            get_event_server()->add_event(fd, EV_WRITE | EV_PERSIST, &info);
            // Read interest is dropped only after write interest has been added.
            get_event_server()->del_event(fd, EV_READ);
            return;
        }
        // A zero return or any other error ends the answer, and the connection is closed.
        break;
    }
    close_client(fd);
}

void MetricsHttpServer::close_client(int fd) {
    // Erasing first makes a second close of the same fd do nothing, so the event server is
    // notified and the fd closed only once.
    if (m_clients.erase(fd) == 0)
        return;
    get_event_server()->notify_fd_closed(fd);
    ::close(fd);
}

}  // namespace tarn
