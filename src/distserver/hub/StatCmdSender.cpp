/*
 * Runs a worker thread that delivers statistics commands. The constructor reads the queue
 * capacity, the server address and the enable flag. Producers hand commands to add_command, which
 * puts them in a bounded queue, and run takes them off and passes each to send_command. While a
 * command sits in the queue the queue owns it, and whichever side pops it must delete it. The
 * timed pop in run is what lets the thread notice a stop, and the destructor frees anything still
 * queued.
 */
#include "distserver/hub/StatCmdSender.h"

#include <vector>

#include "common/ConfigReader.h"
#include "common/Logging.h"
#include "distserver/hub/HubSocket.h"

TARN_CLASS_LOGGER(StatCmdSender)

namespace tarn {

StatCmdSender::StatCmdSender(const ConfigReader& config) : StatCmdSender(config, Timeouts()) {}

StatCmdSender::StatCmdSender(const ConfigReader& config, Timeouts timeouts) : m_timeouts(timeouts) {
    // A capacity below 1 leaves m_queue null, so add_command refuses every command and run returns
    // at once; the default is 8192.
    const int32_t capacity = config.get_int("distserver.stat.cmd.queue.capacity", 8192);
    if (capacity < 1) {
        LOG4CPLUS_ERROR(logger(), "stat command queue capacity is invalid: " << capacity);
    } else {
        m_queue = std::make_unique<SDQueue<StatCommand*>>(capacity);
    }
    m_server_ip = config.get_string("distserver.stat.server.ip", "");
    const int32_t port = config.get_int("distserver.stat.server.port", 0);
    // The int32 value is range-checked before the narrowing cast, so a setting of 70000 is not
    // silently truncated to 4464; an invalid port is logged and m_server_port keeps 0.
    if (port < 0 || port > 65535) {
        LOG4CPLUS_ERROR(logger(), "stat server port is invalid: " << port);
    } else {
        m_server_port = static_cast<uint16_t>(port);
    }
    // Only the exact value 1 enables sending; any other number, including the default 0, disables
    // it.
    m_enabled = config.get_int("distserver.stat.server.enable", 0) == 1;
}

StatCmdSender::~StatCmdSender() {
    release_queued();
}

int StatCmdSender::release_queued() {
    if (!m_queue)
        return 0;
    int released = 0;
    StatCommand* command = nullptr;
    // The queue holds raw owning pointers, so each one popped here must be deleted.
    while (m_queue->pop(command, -1)) {
        delete command;
        ++released;
    }
    return released;
}

bool StatCmdSender::add_command(std::unique_ptr<StatCommand> command) {
    // Accepted as the producers expect, but with nobody to send it the command goes now rather
    // than piling up in a queue no thread drains.
    if (!m_enabled)
        return true;
    if (!command || !m_queue)
        return false;
    // On a failed push the unique_ptr still owns the command and frees it on return.
    if (!m_queue->push(command.get(), -1))
        return false;
    // Ownership is released only after the push succeeded, so the command has exactly one owner at
    // all times.
    command.release();  // the queue owns it now
    return true;
}

void StatCmdSender::run() {
    if (!m_enabled) {
        LOG4CPLUS_INFO(logger(),
                       "StatCmdSender processing disabled, so StatCmdSender will not run!");
        return;
    }
    // If the sender is enabled but has no server address, commands still queue up and stay there
    // until the destructor frees them.
    if (m_server_ip.empty()) {
        LOG4CPLUS_WARN(logger(), "Stat server not specified, so stat cmd sender will not run!");
        return;
    }
    if (!m_queue)
        return;
    LOG4CPLUS_INFO(logger(), "Stat command sender thread started now.");
    for (;;) {
        StatCommand* raw = nullptr;
        // With the timed wait, the loop reaches the stop check at least every queue_wait_ms (5000
        // ms by default) even when no commands arrive.
        if (m_queue->pop(raw, m_timeouts.queue_wait_ms)) {
            // Ownership is taken at once so that the command is freed however this iteration ends.
            std::unique_ptr<StatCommand> command(raw);
            // Once a stop is asked for, a server that cannot be reached would hold the thread a
            // time-out per queued command: what is left is dropped instead.
            if (!send_command(*command) && wait_stop(0)) {
                const int dropped = release_queued();
                if (dropped > 0) {
                    LOG4CPLUS_WARN(logger(), "stat server not reachable at stop, "
                                                 << dropped << " stat commands dropped.");
                }
                break;
            }
            // After a successful send, or a failure with no stop requested, the loop goes on to
            // the next command; a failed command is not queued again.
            continue;
        }
        // The stop check is reached only when a pop returns nothing, so while the server answers,
        // the commands already queued are sent before the thread ends.
        if (wait_stop(0))
            break;
    }
    LOG4CPLUS_INFO(logger(), "Stat command sender thread stopped!");
}

bool StatCmdSender::send_command(const StatCommand& command) {
    const std::string content = command.content();
    LOG4CPLUS_DEBUG(logger(), "try to send stat cmd '" << content << "'.");
    if (m_server_ip.empty()) {
        LOG4CPLUS_WARN(logger(),
                       "!! stat server ip address is empty, please update configuration.");
        return false;
    }
    std::vector<uint8_t> buffer(kBufferSize);
    // length starts at the buffer size, 32768, and is passed to encode with the buffer; the value
    // it holds afterwards is the byte count that is sent and logged.
    uint32_t length = kBufferSize;
    if (!command.encode(buffer.data(), length)) {
        LOG4CPLUS_WARN(logger(), "failed to encode stat command " << content);
        return false;
    }
    HubSocket socket;
    bool connected = false;
    // There are up to three tries of connect_ms each; with the default settings, an unreachable
    // server holds the thread about 15 s per command before it is dropped.
    for (int attempt = 0; attempt < kConnectAttempts && !connected; ++attempt) {
        connected = socket.connect(m_server_ip, m_server_port, m_timeouts.connect_ms);
    }
    if (!connected) {
        LOG4CPLUS_WARN(logger(), "failed to connect stat server: " << m_server_ip);
        return false;
    }
    // The send timeout is used for both directions, since nothing is read back.
    socket.set_timeouts(m_timeouts.send_ms, m_timeouts.send_ms);
    // A partial send counts as a failure, just like an error.
    if (socket.send_all(buffer.data(), length) != static_cast<int64_t>(length)) {
        LOG4CPLUS_WARN(logger(),
                       "failed to send " << length << " bytes of stat command " << content);
        return false;
    }
    LOG4CPLUS_INFO(logger(),
                   "send stat command '" << content << "' of " << length << " bytes successfully.");
    return true;
}

}  // namespace tarn
