#pragma once
// Worker that delivers statistics commands to the statistics server: one TCP connection per
// command, nothing read back. Producers on any thread hand commands over with add_command.
#include <cstdint>
#include <memory>
#include <string>

#include "common/SDQueue.h"
#include "common/SDThread.h"
#include "statcommand/StatCommand.h"

namespace tarn {

class ConfigReader;

class StatCmdSender : public SDThread {
public:
    static constexpr size_t kBufferSize = 32768;
    static constexpr int kConnectAttempts = 3;

    // Bounds on the waits for one server, in milliseconds.
    struct Timeouts {
        int connect_ms = 5000;  // each of the connect attempts
        int send_ms = 12000;
        // How long the thread waits for a command before it looks at its stop event.
        int queue_wait_ms = 5000;
    };

    // Reads the distserver.stat.* keys once.
    explicit StatCmdSender(const ConfigReader& config);
    StatCmdSender(const ConfigReader& config, Timeouts timeouts);
    // Commands still queued are released unsent; request_stop() and join() first to send them.
    ~StatCmdSender() override;

    // True when the sender took the command: queued, or released at once while the sender is
    // disabled (nobody will ever send it). False for a null command, when there is no queue or
    // the queue is full; the command is released then too.
    bool add_command(std::unique_ptr<StatCommand> command);

    // Opens a connection, sends the encoded command and closes; false (logged) on any failure.
    bool send_command(const StatCommand& command);

    bool enabled() const { return m_enabled; }
    const std::string& server_ip() const { return m_server_ip; }
    uint16_t server_port() const { return m_server_port; }
    int queue_size() const { return m_queue ? m_queue->size() : 0; }

protected:
    void run() override;
    void wake_for_stop() override {
        if (m_queue)
            m_queue->release_consumers();
    }

private:
    // Releases every command still queued; returns how many there were.
    int release_queued();

    const Timeouts m_timeouts;
    // Immutable after construction.
    std::string m_server_ip;
    uint16_t m_server_port = 0;
    bool m_enabled = false;
    // Commands are owned by the queue while they sit in it (raw pointers: the hand-over from
    // the producers to this thread). Null when the configured capacity is invalid.
    std::unique_ptr<SDQueue<StatCommand*>> m_queue;
};

}  // namespace tarn
