#pragma once
// A blocking TCP connection to a peer port, with a receive time-out, that reads whole frames.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "distpeer/PeerWire.h"

namespace tarn::peer {

// "host:port" -> parts; false when malformed.
bool split_host_port(const std::string& text, std::string& host, uint16_t& port);

class PeerConnection {
public:
    static constexpr uint32_t kMaxFrameBody = 64u << 20;

    PeerConnection() = default;
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    // IPv4 dotted address or host name. `timeout_ms` bounds the connect and every later read.
    bool connect(const std::string& host, uint16_t port, int timeout_ms, std::string& error);
    void close();
    bool send_all(const std::string& bytes);
    // 1 a frame; 0 the server closed the connection; -1 an error, a time-out or a bad frame
    // (`error` says which).
    int read_frame(Frame& frame);
    // Exactly n bytes (GETRESP data); false on end of stream, error or time-out.
    bool read_exact(void* buffer, size_t n);
    // Sets the receive time-out from now on.
    void set_timeout(int timeout_ms);

    int fd() const { return m_fd; }
    const std::string& error() const { return m_error; }

private:
    // Bytes received ahead of what was asked for; one receive takes up to this many, so that
    // a stream of small packets does not cost a receive for each header and body.
    static constexpr size_t kReceiveAhead = 64 * 1024;

    // 1 all read, 0 end of stream before anything was read, -1 otherwise.
    int read_fully(void* buffer, size_t n);
    // One receive into `buffer`: bytes received, 0 at the end of the stream, -1 an error.
    ssize_t receive_some(void* buffer, size_t n);

    int m_fd = -1;
    std::string m_error;
    std::vector<uint8_t> m_ahead;  // allocated at the first read
    size_t m_ahead_pos = 0;
    size_t m_ahead_end = 0;
};

}  // namespace tarn::peer
