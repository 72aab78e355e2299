#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (kernel-chosen port) for tests of downloads: it serves
// configured paths, answers 404 for the rest, can cut a body short or hold a connection open
// without sending, and records the request line of every request.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarn::test {

class FakeHttpServer {
public:
    struct Route {
        int status = 200;
        std::string body;
        // Bytes of the body sent after the header, which always announces the whole body;
        // npos sends all of it.
        size_t send_bytes = std::string::npos;
        // After those bytes the connection stays open with nothing more sent until the server
        // stops (a stalled server); otherwise it is closed.
        bool hold_open = false;
        // False sends no Content-Length: the body ends when the connection closes.
        bool announce_length = true;
        // Sent as the Location header when not empty (for redirects).
        std::string location;
    };

    FakeHttpServer() = default;
    // Stops the server.
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    // Listens on 127.0.0.1 with a kernel-chosen port and serves on a thread of its own.
    bool start();
    // Closes every connection, held ones included, and waits for the server's threads.
    void stop();

    uint16_t port() const { return m_port; }
    // "http://127.0.0.1:<port>" + path.
    std::string url(const std::string& path) const;

    // Routes match the request target exactly (query included); they may change while running.
    void set_route(const std::string& path, Route route);
    void serve(const std::string& path, const std::string& body);
    // Announces `body`, sends its first `send_bytes` bytes and then nothing more.
    void stall(const std::string& path, const std::string& body, size_t send_bytes = 0);

    // Request lines in arrival order, without the line end ("GET /a HTTP/1.1").
    std::vector<std::string> request_lines() const;
    // Waits until at least `count` requests have arrived; false at the deadline.
    bool wait_for_requests(size_t count, std::chrono::milliseconds timeout) const;

private:
    void accept_loop();
    void serve_connection(int fd);
    bool find_route(const std::string& target, Route& route) const;

    int m_listen_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptor;

    mutable std::mutex m_lock;  // guards the members below
    mutable std::condition_variable m_request_arrived;
    std::map<std::string, Route> m_routes;
    std::vector<std::string> m_request_lines;
    std::vector<int> m_connection_fds;
    std::vector<std::thread> m_connections;
};

}  // namespace tarn::test
