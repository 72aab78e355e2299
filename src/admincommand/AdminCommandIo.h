#pragma once
// The client side of an admin connection: send a command and read the answer on a connected
// blocking socket.
#include <cstdint>

#include "admincommand/AdminCommand.h"
#include "admincommand/AdminProtocol.h"

namespace tarn {

// Why an exchange gave no command.
enum class AdminIoError {
    none,
    encode_failed,   // the command does not encode into the client buffer
    send_failed,     // the socket refused the bytes
    closed,          // the peer closed the connection before a whole answer arrived
    timed_out,       // the time-out ran out first
    receive_failed,  // the socket reported an error while reading
    bad_header,      // wrong version, magic or body length
    bad_command,     // unknown type id or fields that do not decode
};

const char* admin_io_error_text(AdminIoError error);

class AdminCommandIo {
public:
    // `timeout_ms` bounds the whole exchange; 0 or below waits without limit (a receive time-out
    // set on the socket still ends the wait). Answers with a body longer than `max_body_length`
    // are refused. On no command, `error` (when given) says why.
    static AdminCommandPtr send_command(int socket, const AdminCommand& command, int timeout_ms = 0,
                                        AdminIoError* error = nullptr,
                                        uint32_t max_body_length = kAdminMaxResponseBodyLength);
    static AdminCommandPtr receive_command(int socket, int timeout_ms = 0,
                                           AdminIoError* error = nullptr,
                                           uint32_t max_body_length = kAdminMaxResponseBodyLength);
};

}  // namespace tarn
