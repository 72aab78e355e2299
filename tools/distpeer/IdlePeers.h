#pragma once
// Idle peers: many hand-shaken connections held open without a request, the way peers wait
// between downloads, to see what each costs the server and whether it still answers them.
#include <functional>
#include <string>

#include "distpeer/PeerDownload.h"

namespace tarn::peer {

struct HoldResult {
    int peers = 0;
    int connected = 0;  // connected and hand-shaken
    int answered = 0;   // still answered at the end
    std::string first_error;
};

// Opens `peers` connections one after another, each hand-shaking for `options`' file (peer i
// with the peer id's last digits replaced by i), calls `ready` once all are up, keeps them
// idle for `seconds`, then asks each once more (INTERESTED) and counts the answers.
HoldResult hold_idle_peers(const DownloadOptions& options, int peers, int seconds,
                           const std::function<void(const HoldResult&)>& ready);

}  // namespace tarn::peer
