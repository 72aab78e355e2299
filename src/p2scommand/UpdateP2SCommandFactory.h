#pragma once
// The update monitor's own exchange with the update server: QUERYVER out, QUERYVERRESP back,
// with the hub protocol's header, limits and encryption.
#include <memory>

#include "p2scommand/P2SCommand.h"

namespace tarn {

class UpdateP2SCommandFactory {
public:
    // The update server gets ten seconds for each direction unless the caller says otherwise.
    static constexpr int kDefaultTimeoutMs = 10000;

    // Sends `command` and reads the answer; null, with the reason logged, on any failure. The
    // caller keeps `command` and owns the answer.
    static std::unique_ptr<P2SCommand> send_p2s_command(int fd, const P2SCommand* command,
                                                        int timeout_ms = kDefaultTimeoutMs);
    // Accepts only QUERYVERRESP.
    static std::unique_ptr<P2SCommand> recv_p2s_command(int fd, int timeout_ms = kDefaultTimeoutMs);
};

}  // namespace tarn
