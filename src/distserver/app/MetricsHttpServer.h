#pragma once
// The optional metrics port: a loopback HTTP listener on the main thread that answers a few
// fixed paths ("/metrics" for a scraper, the status page and its JSON figures for a person).
// One request per connection; the answer is written without blocking and the connection closed.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "common/UniqueFd.h"
#include "distserver/event/IEventCallback.h"

namespace tarn {

class MetricsHttpServer : public DefaultEventCallBack {
public:
    // Bounds on what one client can make the main thread hold. A connection has
    // kIdleTimeoutMs from its acceptance to send its whole request (bytes trickled in do not
    // extend it), and as long again for each part of the answer the socket takes. When
    // kMaxClients are open, a new connection closes the one that has waited longest for its
    // request, so that connections held open by a local user cannot keep a scraper out.
    static constexpr size_t kMaxRequestBytes = 8192;
    static constexpr size_t kMaxClients = 8;
    static constexpr int32_t kIdleTimeoutMs = 5000;

    // What one path answers: its content type, and the body built on the main thread.
    struct Page {
        std::string content_type;
        std::function<std::string()> render;
    };

    explicit MetricsHttpServer(std::map<std::string, Page> pages) : m_pages(std::move(pages)) {}
    ~MetricsHttpServer() override;

    // Listens on 127.0.0.1:port (0: an ephemeral port) and registers with `server`; false
    // (logged) when the port cannot be opened. The server must outlive this handler's sockets.
    bool open(uint16_t port, IOEventServer& server);
    uint16_t port() const { return m_port; }

    int handle_read(int fd, event_info* info) override;
    int handle_write(int fd, event_info* info) override;
    int handle_error(int fd, event_info* info) override;
    void handle_timeout(int fd, event_info* info) override;

    // The answer to one request head ("GET /metrics HTTP/1.1\r\n..."); 404 for a path without
    // a page.
    std::string answer(const std::string& head) const;

private:
    struct Client {
        std::string in;
        std::string out;
        size_t sent = 0;
        bool answering = false;
        uint64_t accepted = 0;  // the order of acceptance
    };

    void accept_clients();
    // Closes the connection that has waited longest for its request; false when every one is
    // being answered.
    bool make_room();
    void close_client(int fd);
    // Writes what the socket takes; closes the connection when all is out or on an error.
    void flush(int fd, Client& c);

    std::map<std::string, Page> m_pages;
    UniqueFd m_listen_fd;
    uint16_t m_port = 0;
    std::map<int, Client> m_clients;  // main thread only
    uint64_t m_accepted = 0;          // main thread only
};

}  // namespace tarn
