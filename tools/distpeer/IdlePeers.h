#pragma once
// Idle peers: many hand-shaken connections held open without a request, the way peers wait
// between downloads, to see what each costs the server, how fast it takes new ones in, and
// whether it still answers them. One thread drives every connection (non-blocking sockets on
// epoll), so tens of thousands cost the driver little more than their descriptors.
#include <cstdint>
#include <functional>
#include <string>

#include "distpeer/PeerDownload.h"

namespace tarn::peer {

struct HoldOptions {
    // The server, the file (id and size), the framing, the client version, the peer id that
    // each peer numbers, and the time-out of each hand-shake and of the final answers.
    DownloadOptions peer;
    int peers = 1;
    // Connections being set up at once.
    int window = 256;
    // Peer i binds to source address `source` + (i mod `sources`) (host byte order) before it
    // connects, and gives it as its internal address; 0: the kernel chooses, internal address
    // as in `peer`. One source address has about 28 000 ports for one server port.
    uint32_t source = 0;
    uint32_t sources = 1;
};

struct HoldResult {
    int peers = 0;
    int connected = 0;  // connected and hand-shaken
    int answered = 0;   // still answered at the end
    // From the first connect to the last hand-shake answer.
    double seconds = 0;
    std::string first_error;

    // Peers connected and hand-shaken per second.
    double rate() const { return seconds > 0 ? connected / seconds : 0; }
};

// Opens the connections, `window` at a time, each hand-shaking for the file (peer i with the
// peer id's last digits replaced by i); calls `ready` once all are up; calls `wait`, which
// returns when they have idled long enough; then asks each once more (INTERESTED) and counts
// the answers. The connections close when it returns.
HoldResult hold_idle_peers(const HoldOptions& options,
                           const std::function<void(const HoldResult&)>& ready,
                           const std::function<void()>& wait);

// "a.b.c.d" -> address in host byte order; false when malformed.
bool parse_ipv4(const std::string& text, uint32_t& address);

}  // namespace tarn::peer
