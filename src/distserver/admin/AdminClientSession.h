#pragma once
// One connection of the admin port: cuts the bytes into commands (version, header, body), has
// each command handled and sends the answer. The socket is non-blocking; whatever a read or a
// send could not finish waits for the next readable or writable event.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "admincommand/AdminProtocol.h"
#include "common/ResponseOutbox.h"
#include "common/UniqueFd.h"

namespace tarn {

class AdminCommand;
class AdminCommandHandler;
class AdminHeldQueryListResp;

class AdminClientSession {
public:
    // Results of recv_cmd besides 1 (a whole command), 0 (wait for more) and -1 (socket error).
    static constexpr int kClosedByPeer = -2;
    static constexpr int kProtocolViolation = -3;

    // Takes the socket over; it is closed with the session. `serial` tells this session from
    // others its maker made on the same socket number.
    AdminClientSession(int fd, uint64_t serial, uint32_t peer_ip, AdminCommandHandler& handler);
    ~AdminClientSession();

    int socket() const { return m_fd.get(); }
    // A later session on the same socket number has another.
    uint64_t serial() const { return m_serial; }
    uint32_t peer_ip() const { return m_peer_ip; }
    const std::string& peer() const { return m_peer; }

    // Receives and handles every whole command available: 1 or 0 to go on (0 also when an
    // answer is still being sent or waits for its check), below 0 to end the connection.
    // Nothing is read while an answer waits for its check, so answers keep their order.
    int on_fd_readable();
    // The answer that waits for a side-file check; null when none does.
    const AdminHeldQueryListResp* held_answer() const { return m_held.get(); }
    // The check of the held answer is done: sends it, as send_response does.
    int finish_held_answer(bool holds);
    int recv_cmd();
    // -1 failure, 0 part of the answer waits for the socket, 1 all sent.
    int send_response(const AdminCommand& command);
    int send_response_remainder();
    bool has_unsent_response() const { return m_outbox.has_unsent(); }

    // The read time-out `timeout_ms` cut to what is left of it for the command being received
    // at `now_ms`: a command must be whole within the read time-out of its first byte, or a
    // client sending a byte now and then would keep its connection for ever. -1 when that time
    // is up.
    int bounded_read_timeout(int timeout_ms, int64_t now_ms);

private:
    // Reads up to `want` - `have` more bytes into `buffer`; see recv_cmd for the results.
    int read_part(uint8_t* buffer, size_t want, size_t& have, const char* stage, bool quiet_close);
    void reset_receive_state();

    UniqueFd m_fd;
    uint64_t m_serial;
    uint32_t m_peer_ip;  // network byte order
    std::string m_peer;
    AdminCommandHandler& m_handler;

    uint8_t m_header[kAdminHeaderLength] = {};
    int16_t m_header_length = 0;  // 0 until the version has been read and checked, then 16
    size_t m_header_received = 0;
    std::vector<uint8_t> m_body;  // allocated once the header is complete
    size_t m_body_received = 0;
    int64_t m_partial_since_ms = -1;  // first byte of the command being received; -1: none

    ResponseOutbox m_outbox;
    std::unique_ptr<AdminHeldQueryListResp> m_held;
};

}  // namespace tarn
