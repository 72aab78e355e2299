// The central servers of a soak run: the resource hub, the BCID hub and the statistics server
// of the test support, each behind a relay on a fixed loopback port, so that they can go away
// and come back on the same port while distnode keeps its configuration.
//
//   soak_hubs PHUB_PORT BCID_PORT STAT_PORT
//
// Prints "ready ping=PORT" once the three ports listen; PORT is the UDP port of a ping server,
// which stays (nothing is connected to it that could be cut). SIGUSR1: the servers go away (the
// ports refuse connections and open ones are cut); SIGUSR2: they come back; SIGTERM or SIGINT:
// prints what each server received and ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/FakeP2SServer.h"
#include "support/FakeP2SUdpServer.h"
#include "support/FakeStatServer.h"

using tarn::test::FakeP2SServer;
using tarn::test::FakeP2SUdpServer;
using tarn::test::FakeStatServer;

namespace {

int connect_loopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// Copies bytes both ways between what connects to `port` and the server at `target`.
class Relay {
public:
    Relay(uint16_t port, uint16_t target) : m_port(port), m_target(target) {}
    ~Relay() { close(); }

    bool open() {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(m_port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_listener, 64) != 0) {
            std::perror("relay listen");
            return false;
        }
        m_stop = false;
        m_acceptor = std::thread([this] { accept_loop(); });
        return true;
    }

    // Refuses new connections and cuts the open ones.
    void close() {
        if (!m_acceptor.joinable())
            return;
        m_stop = true;
        m_acceptor.join();
        ::close(m_listener);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            for (int fd : m_open)
                ::shutdown(fd, SHUT_RDWR);
        }
        for (std::thread& t : m_pipes)
            t.join();
        m_pipes.clear();
    }

private:
    void accept_loop() {
        while (!m_stop) {
            pollfd p{m_listener, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            const int server = connect_loopback(m_target);
            if (server < 0) {
                ::close(client);
                continue;
            }
            std::lock_guard<std::mutex> guard(m_lock);
            m_open.push_back(client);
            m_open.push_back(server);
            m_pipes.emplace_back([this, client, server] { pipe(client, server); });
        }
    }

    void pipe(int a, int b) {
        char buffer[65536];
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        bool open = true;
        while (open) {
            if (::poll(p, 2, 1000) < 0)
                break;
            for (int i = 0; i < 2 && open; ++i) {
                if (p[i].revents == 0)
                    continue;
                const ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
                open =
                    n > 0 && ::send(p[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
            }
        }
        std::lock_guard<std::mutex> guard(m_lock);
        for (int fd : {a, b}) {
            for (auto it = m_open.begin(); it != m_open.end(); ++it) {
                if (*it == fd) {
                    m_open.erase(it);
                    break;
                }
            }
            ::close(fd);
        }
    }

    uint16_t m_port;
    uint16_t m_target;
    int m_listener = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_acceptor;
    std::mutex m_lock;  // guards m_open and m_pipes
    std::vector<int> m_open;
    std::vector<std::thread> m_pipes;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: soak_hubs PHUB_PORT BCID_PORT STAT_PORT\n");
        return 2;
    }
    // Taken by sigwait below; blocked before any thread starts, so that every thread inherits it.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT})
        sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    FakeP2SServer phub(FakeP2SServer::Dialect::p2ps);
    phub.set_default_reply(FakeP2SServer::Reply::p2ps(54, {1}));
    FakeP2SServer bcid_hub;
    bcid_hub.set_reply(2013, FakeP2SServer::Reply::p2s_typed(2014, {1}));
    FakeStatServer stat_server;
    FakeP2SUdpServer ping_server;

    std::vector<std::unique_ptr<Relay>> relays;
    const uint16_t targets[3] = {phub.port(), bcid_hub.port(), stat_server.port()};
    for (int i = 0; i < 3; ++i)
        relays.push_back(std::make_unique<Relay>(std::atoi(argv[1 + i]), targets[i]));
    for (auto& relay : relays) {
        if (!relay->open())
            return 1;
    }
    std::printf("ready ping=%u\n", ping_server.port());
    std::fflush(stdout);

    bool away = false;
    for (;;) {
        int s = 0;
        sigwait(&signals, &s);
        if (s == SIGTERM || s == SIGINT)
            break;
        if (s == SIGUSR1 && !away) {
            for (auto& relay : relays)
                relay->close();
            away = true;
        } else if (s == SIGUSR2 && away) {
            for (auto& relay : relays)
                relay->open();
            away = false;
        }
        std::printf("%s\n", away ? "away" : "back");
        std::fflush(stdout);
    }
    std::printf("received: phub=%zu bcid=%zu stat=%zu ping=%zu\n", phub.received_count(),
                bcid_hub.received_count(), stat_server.count(), ping_server.datagram_count());
    return 0;
}
