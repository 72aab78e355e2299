#pragma once
// A statistics server on 127.0.0.1: reads whole statistics commands from every connection,
// decodes them and keeps what it received for the test to inspect.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "statcommand/StatCommand.h"
#include "support/LoopbackTcpServer.h"

namespace tarn::test {

class FakeStatServer : public LoopbackTcpServer {
public:
    struct Received {
        std::vector<uint8_t> bytes;  // header and body (a cut-short body zero-filled)
        std::shared_ptr<const StatCommand> command;  // null when the decoder refused it
    };

    FakeStatServer();
    ~FakeStatServer() override;

    std::vector<Received> received() const;
    // Commands received so far, decoded or not.
    size_t count() const;
    size_t connection_count() const;
    // Waits until at least `n` commands arrived; false when the time ran out first.
    bool wait_for(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

protected:
    void serve(int fd) override;

private:
    void record(Received received);

    mutable std::mutex m_lock;  // guards the fields below
    mutable std::condition_variable m_changed;
    std::vector<Received> m_received;
    size_t m_connections = 0;
};

}  // namespace tarn::test
