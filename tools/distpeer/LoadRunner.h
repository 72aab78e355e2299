#pragma once
// Load runs: N peers at once, each fetching the whole file in packets of a given size, over
// the peer protocol or, for comparison with a web server, as HTTP range requests.
#include <cstdint>
#include <string>
#include <vector>

#include "distpeer/PeerDownload.h"

namespace tarn::peer {

struct LoadResult {
    int peers = 0;
    int failed = 0;
    std::string first_error;
    uint64_t bytes = 0;
    double seconds = 0;
    double mib_per_second() const { return seconds > 0 ? bytes / 1048576.0 / seconds : 0; }
};

// `base` with its last digits replaced by i: the peer id of peer i of a load run.
std::string numbered_peer_id(const std::string& base, int i);

// Reads one HTTP response to a range request whose body is `expected` bytes (into `body`;
// `pending` keeps what was received beyond it); false with `error` otherwise.
bool read_http_response(int fd, std::string& pending, std::vector<char>& body, uint64_t expected,
                        std::string& error);

// Every peer downloads `options`' file `rounds` times (the data is thrown away); peer i uses
// the peer id with its last digits replaced by i.
LoadResult run_p2p_load(const DownloadOptions& options, int peers, int rounds);

struct HttpLoadOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 80;
    std::string path = "/";
    uint64_t size = 0;
    uint32_t packet = 262144;
    int pipeline = 4;
    int timeout_ms = 30000;
};
// The same byte ranges as HTTP/1.1 range requests over one keep-alive connection per peer.
LoadResult run_http_load(const HttpLoadOptions& options, int peers, int rounds);

}  // namespace tarn::peer
