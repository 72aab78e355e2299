#pragma once
// Downloads one file from the upload port the way a peer does: p2p50 (optionally in the tmp
// protocol framing) hand-shakes, asks which ranges it may have and requests them; p2p40 GETs
// the file piece by piece.
#include <cstdint>
#include <functional>
#include <string>

namespace tarn::peer {

struct DownloadOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 8000;
    // The file's GCID (p2p50) or CID (p2p40), and its size.
    uint8_t id[20] = {};
    uint64_t size = 0;
    bool p2p40 = false;
    bool tmp_protocol = false;
    uint32_t version = 0;  // 0: 54 for p2p50, 40 for p2p40
    uint32_t client_version = 50000;
    std::string peer_id = "DISTPEER00000001";
    std::string internal_ip = "127.0.0.1";
    // Bytes per REQUEST (and per REQUESTRESP packet); a GET asks for at most 65536 bytes.
    uint32_t packet = 262144;
    // Largest REQUESTRESP packet asked for in each REQUEST; -1: `packet`, 0: the server's
    // default (4096 bytes).
    int64_t max_packet = -1;
    // Requests sent ahead of the answers.
    int pipeline = 4;
    int timeout_ms = 30000;
    // Output file, or -1 to throw the data away (load runs).
    int out_fd = -1;
    // The file's bytes as they must arrive (`size` of them), or null: each piece is compared
    // with them, and the first that differs ends the download.
    const uint8_t* expected = nullptr;
    // Called after each piece of data with the bytes so far.
    std::function<void(uint64_t done, uint64_t total)> progress;
};

struct DownloadResult {
    bool ok = false;
    std::string error;
    int handshake_result = -1;  // the HANDSHAKERESP result byte, -1 when none came
    bool got_unknown = false;   // the server answered UNKNOWN
    uint64_t bytes = 0;         // file data received
};

DownloadResult download(const DownloadOptions& options);

}  // namespace tarn::peer
