#pragma once
// The receive half of one peer connection: collects the bytes of each frame in whichever of
// the three framings the peer uses (p2p40's 12-byte header, p2p50's 8-byte header, or the
// 21-byte tmp protocol header, which the connection keeps once a peer has used it) and turns
// every complete frame into a command. It reads through a function, so that it works the same
// on a socket and on bytes a test hands it.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "p2pcommand/P2PCommandFactory.h"

namespace tarn {

struct P2PSessionError;

class P2PFrameReader {
public:
    // Reads like recv(2) on a non-blocking socket: the count of bytes read, 0 when the peer
    // closed the connection, -1 with errno set (EAGAIN or EWOULDBLOCK: nothing more for now,
    // EINTR: call again).
    using ReadFunction = std::function<ssize_t(uint8_t* buffer, size_t length)>;
    static ReadFunction socket_reader(int fd);

    // `fd` names the connection in log lines; `error` receives the reason when reading ends
    // the connection.
    P2PFrameReader(int fd, P2PSessionError& error);

    // Reads until the next command is complete: 1 with `cmd` set; 0 when the bytes ran out
    // first (those read are kept for the next call); -1 when the connection must end.
    int read_command(const ReadFunction& read, P2PCommandPtr& cmd);

    bool is_tmp_protocol() const { return m_tmp_protocol != 0; }
    // Some bytes of the next command are in, but not all of it.
    bool has_partial_command() const { return m_header_recved > 0 || m_body_recved > 0; }

private:
    int recv_current_cmd(const ReadFunction& read);
    int recv_tmp_protocol_cmd(const ReadFunction& read);
    int recv_bytes(const ReadFunction& read, uint8_t* buf, int32_t want, int32_t& have,
                   const char* stage);
    int check_body_length(int64_t length);
    void reset_recv_state();

    const int m_fd;
    P2PSessionError& m_error;
    uint8_t m_tmp_protocol = 0;
    // The 8- or 12-byte header at the front of m_header; the tmp protocol header is received
    // into m_tmp_header and its version then moved to the front of m_header.
    uint8_t m_header[21] = {};
    uint8_t m_tmp_header[21] = {};
    int16_t m_header_len = -1;  // -1: not known until the first word is in
    int16_t m_header_recved = 0;
    std::vector<uint8_t> m_body;
    int32_t m_body_len = -1;  // -1: not known until the header is in
    int32_t m_body_recved = 0;
};

}  // namespace tarn
