#pragma once
// A fake ping server or tracker for tests: a UDP socket on 127.0.0.1 (kernel-chosen port) whose
// thread records every datagram it receives. Nothing is answered.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/LoopbackWakeSocket.h"

namespace tarn::test {

class FakeP2SUdpServer {
public:
    using Bytes = std::vector<uint8_t>;

    FakeP2SUdpServer();
    ~FakeP2SUdpServer();
    FakeP2SUdpServer(const FakeP2SUdpServer&) = delete;
    FakeP2SUdpServer& operator=(const FakeP2SUdpServer&) = delete;

    uint16_t port() const { return m_socket.port(); }
    static std::string address() { return "127.0.0.1"; }

    std::vector<Bytes> datagrams() const;
    size_t datagram_count() const;
    // Waits until `count` datagrams have arrived; false at the deadline.
    bool wait_for_datagrams(size_t count,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // Ends the thread; the destructor calls it.
    void stop();

private:
    void receive_loop();

    LoopbackWakeSocket m_socket;
    std::thread m_thread;

    mutable std::mutex m_mutex;  // guards the datagrams
    mutable std::condition_variable m_changed;
    std::vector<Bytes> m_datagrams;
};

}  // namespace tarn::test
