#pragma once
// The peer side of the upload port's protocol: the commands a downloading peer sends, framed
// as p2p50, tmp protocol or p2p40, and the frames it receives.
#include <cstdint>
#include <string>
#include <vector>

namespace tarn::peer {

// Command ids of the p2p50 family.
enum : uint8_t {
    kGetId = 90,
    kGetRespId = 91,
    kHandshakeId = 100,
    kHandshakeRespId = 101,
    kInterestedId = 102,
    kInterestedRespId = 103,
    kNotInterestedId = 104,
    kKeepAliveId = 105,
    kRequestId = 106,
    kRequestRespId = 107,
    kCancelId = 108,
    kCancelRespId = 109,
    kUnknownId = 112,
};

struct Range {
    uint64_t offset = 0;
    uint64_t length = 0;
};

struct HandshakeParams {
    uint32_t connect_id = 1;
    uint8_t by_what = 1;
    uint8_t gcid[20] = {};
    uint64_t file_size = 0;
    uint8_t file_status = 0;
    std::string peer_id = "DISTPEER00000001";  // 16..24 characters
    std::string internal_ip = "127.0.0.1";     // 7..15 characters
    uint32_t port = 0;
    uint32_t client_version = 50000;  // major * 10000 + minor
};

// Parameters of each command (what follows the id byte).
std::string handshake_params(const HandshakeParams& p, uint32_t version);
std::string interested_params(uint8_t by_what, uint32_t min_block_size, uint32_t max_block_count);
std::string interestedresp_params(uint8_t down_ratio, const std::vector<Range>& ranges);
std::string request_params(uint64_t offset, uint64_t length, uint32_t max_packet_size);

// A whole p2p50 command: the 8-byte header and the id byte, or with `tmp` the 21-byte tmp
// protocol header (random words drawn from `seed`).
std::string frame_p2p50(uint32_t version, uint8_t id, const std::string& params, bool tmp,
                        uint32_t seed = 0);
// A whole p2p40 GET naming the file by size and CID.
std::string frame_get(uint32_t version, uint32_t sequence, uint64_t offset, uint64_t length,
                      uint64_t file_size, const uint8_t* cid);

// One received frame. For p2p50 and tmp frames `params` is the body after the id byte; for
// p2p40 frames it is the body after the name. File data of a GETRESP follows the frame.
struct Frame {
    uint32_t version = 0;
    uint8_t id = 0;
    bool tmp = false;
    uint32_t sequence = 0;
    std::string name;
    std::vector<uint8_t> params;
};

// Takes the frame at the front of `data` (`size` bytes), in the p2p50 or the tmp protocol
// framing: the count of bytes it took; 0 when the frame is not whole yet; -1 when the bytes
// start no such frame (`error` says why). For a reader that collects bytes as they come.
long take_p2p50_frame(const uint8_t* data, size_t size, Frame& frame, std::string& error);

// Decoded responses; false when the parameters are short or malformed.
struct HandshakeResp {
    uint8_t result = 0;
    std::string peer_id;
    uint32_t product_version = 0;
};
bool parse_handshakeresp(const Frame& f, HandshakeResp& out);
bool parse_interestedresp(const Frame& f, uint8_t& ratio, std::vector<Range>& ranges);
// data_offset: where the data starts in f.params; offset/length are set for versions >= 54.
struct RequestResp {
    uint8_t result = 0;
    bool has_offset = false;
    uint64_t offset = 0;
    uint32_t length = 0;
    size_t data_offset = 0;
    size_t data_length = 0;
};
bool parse_requestresp(const Frame& f, RequestResp& out);
bool parse_getresp(const Frame& f, uint8_t& result, uint64_t& data_length);

}  // namespace tarn::peer
