#pragma once
// One connection of the loopback monitor port: cuts the bytes into commands, answers SCAN_DIR
// and GET_SCAN_RATE and sends the answers. The socket is non-blocking; an answer the socket
// could not take whole waits for the next writable event, and no further command is read
// before it went out.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/ResponseOutbox.h"
#include "common/UniqueFd.h"
#include "distserver/monitor/MonitorContext.h"
#include "monitorcommand/C2SCommand.h"
#include "monitorcommand/C2SStreamSplitter.h"

namespace tarn {

class MonitorClientSession {
public:
    // Results of on_fd_readable besides 0 (wait for the next event) and -1 (socket error).
    static constexpr int kClosedByPeer = -2;
    static constexpr int kProtocolViolation = -3;

    // Takes the socket over; it is closed with the session.
    MonitorClientSession(int fd, const MonitorContext& context);

    int socket() const { return m_fd.get(); }

    // Receives and handles every whole command the socket holds: 0 when it would block or an
    // answer is still being sent, below 0 to end the connection.
    int on_fd_readable();
    // -1 failure, 0 part of the answer waits for the socket, 1 all sent.
    int send_response_remainder();
    bool has_unsent_response() const { return m_outbox.has_unsent(); }

private:
    // The answer to a request, or null for a command the port does not take.
    C2SCommandPtr handle(const C2SCommand& command);
    C2SCommandPtr handle_scan_dir(const C2SCommand& command);
    C2SCommandPtr handle_get_scan_rate();
    int send_response(const C2SCommand& command);

    UniqueFd m_fd;
    const MonitorContext& m_context;  // owned by the event handler, which outlives the session
    C2SStreamSplitter m_received;

    ResponseOutbox m_outbox;
};

}  // namespace tarn
