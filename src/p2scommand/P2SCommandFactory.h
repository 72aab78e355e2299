#pragma once
// Sends one command to a hub and reads its answer on the caller's connected socket ("p2s" for
// the hub's own commands, "p2ps" for peer-protocol commands in the hub framing), and creates
// the answers the hubs send.
#include <memory>
#include <string>

#include "p2pcommand/P2PSCmdResponse.h"
#include "p2scommand/P2SCommand.h"
#include "p2scommand/P2SProtocol.h"

namespace tarn {

class P2PCommand;

class P2SCommandFactory {
public:
    // Encodes, encrypts (versions 41 and above) and sends `command`, then reads the answer.
    // The caller keeps `command`; null, with the reason logged, on any failure. The send and
    // the receive may each wait for the socket at most `timeout_ms` (below 1: the default), so
    // a hub that stops answering never holds the caller longer.
    static std::unique_ptr<P2SCommand> send_p2s_command(int fd, const P2SCommand* command,
                                                        int timeout_ms = kP2SDefaultTimeoutMs);
    static std::unique_ptr<P2SCommand> recv_p2s_command(int fd,
                                                        int timeout_ms = kP2SDefaultTimeoutMs);

    // The same for a peer-protocol command; its body is always encrypted.
    static std::unique_ptr<P2PSCmdResponse> send_p2ps_command(
        int fd, const P2PCommand* command, int timeout_ms = kP2SDefaultTimeoutMs);
    static std::unique_ptr<P2PSCmdResponse> recv_p2ps_command(
        int fd, int timeout_ms = kP2SDefaultTimeoutMs);

    // The answers a hub may send, by name (versions below 50), by type id (version 50) and
    // by p2ps id; null for anything else.
    static std::unique_ptr<P2SCommand> create_p2s_command(const std::string& name);
    static std::unique_ptr<P2SCommand> create_p2s_command_by_type(int type_id);
    static std::unique_ptr<P2PSCmdResponse> create_p2ps_command(int type_id);
};

}  // namespace tarn
