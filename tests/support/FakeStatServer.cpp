/*
 * Decodes statistics commands on the loopback TCP base. Each connection is read command by
 * command: a fixed-size header is decoded, its body is read, and every attempt, decoded or not,
 * goes through record. record appends under the lock and wakes wait_for. start in the constructor
 * begins accepting only after the derived members exist, and stop in the destructor ends the
 * thread before they go away.
 */
#include "support/FakeStatServer.h"

#include "statcommand/StatCommandFactory.h"

namespace tarn::test {

FakeStatServer::FakeStatServer() {
    start();
}

FakeStatServer::~FakeStatServer() {
    stop();
}

void FakeStatServer::serve(int fd) {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Counted before any read, so a connection that sends nothing still counts.
        ++m_connections;
    }
    // The sender uses one connection per command, but nothing stops a client from sending more.
    for (;;) {
        std::vector<uint8_t> bytes(StatCommand::kHeaderLength);
        // A clean close before a header (0) or a failure (-1) ends the connection without
        // recording anything.
        if (read_exact(fd, bytes.data(), bytes.size()) != 1)
            return;
        StatCommandHeader header;
        if (!StatCommandFactory::decode_header(bytes.data(), static_cast<int32_t>(bytes.size()),
                                               header)) {
            // Without a decoded header the body length is unknown, so the raw header is kept with
            // no command and the connection ends.
            record({bytes, nullptr});
            return;
        }
        // resize zero-fills, so when the body read fails part way the unread tail stays zero in
        // the recorded bytes.
        bytes.resize(StatCommand::kHeaderLength + header.body_length);
        uint8_t* body = bytes.data() + StatCommand::kHeaderLength;
        if (read_exact(fd, body, header.body_length) != 1) {
            record({bytes, nullptr});
            return;
        }
        // Whatever create returns, command or null, is recorded with the full bytes.
        std::shared_ptr<const StatCommand> command = StatCommandFactory::create(
            bytes.data(), static_cast<int32_t>(StatCommand::kHeaderLength), body,
            static_cast<int32_t>(header.body_length));
        record({bytes, command});
    }
}

void FakeStatServer::record(Received received) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_received.push_back(std::move(received));
    m_changed.notify_all();
}

std::vector<FakeStatServer::Received> FakeStatServer::received() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_received;
}

size_t FakeStatServer::count() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_received.size();
}

size_t FakeStatServer::connection_count() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_connections;
}

bool FakeStatServer::wait_for(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, timeout, [&] { return m_received.size() >= n; });
}

}  // namespace tarn::test
