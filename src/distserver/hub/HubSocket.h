#pragma once
// A blocking TCP connection to one of the central servers, closed when the object goes away.
// Every wait on it is bounded: the connect by its own time-out, sends and receives by the
// socket time-outs, so a server that stops answering holds a worker no longer than that.
#include <cstddef>
#include <cstdint>
#include <string>

namespace tarn {

// Connections to the central servers tried since start-up by every HubSocket of the process,
// for the metrics port.
struct HubConnectCounts {
    uint64_t succeeded = 0;
    uint64_t failed = 0;
};

class HubSocket {
public:
    HubSocket() = default;
    ~HubSocket() { close(); }
    HubSocket(const HubSocket&) = delete;
    HubSocket& operator=(const HubSocket&) = delete;

    // Connects to a dotted IPv4 address, giving up after `timeout_ms`. Any socket held before
    // is closed first. False, with errno set, on failure. Every call is counted in
    // connect_counts(); an address that does not parse (a name that did not resolve) counts as
    // a failure.
    bool connect(const std::string& ip, uint16_t port, int timeout_ms);
    static HubConnectCounts connect_counts();
    // Send and receive time-outs in milliseconds (0 leaves a direction without limit).
    bool set_timeouts(int send_ms, int receive_ms);
    // The whole buffer; the byte count sent, or -1 on an error (a send time-out included).
    int64_t send_all(const void* data, size_t length);
    // Exactly `length` bytes: 1 when done, 0 when the peer closed first, -1 on an error or
    // time-out. `received` holds the bytes read either way.
    int recv_exact(void* buffer, size_t length, size_t& received);
    void close();

    int fd() const { return m_fd; }
    bool is_open() const { return m_fd >= 0; }

private:
    bool open_connection(const std::string& ip, uint16_t port, int timeout_ms);

    int m_fd = -1;
};

}  // namespace tarn
