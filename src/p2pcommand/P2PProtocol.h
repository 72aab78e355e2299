#pragma once
// Versions, framing sizes and limits of the peer protocol on the upload port.
#include <cstdint>

namespace tarn {

constexpr uint32_t kP2P40HeaderLength = 12;  // version, sequence, body length
constexpr uint32_t kP2P50HeaderLength = 8;   // version, body length; the id byte opens the body
constexpr uint32_t kTmpHeaderLength = 21;    // carries the id byte itself
constexpr uint32_t kMaxBodyLength = 65536;
// The server never answers above this version, whatever the peer speaks.
constexpr uint32_t kMaxResponseVersion = 54;
// From this version a HANDSHAKE may end with the peer's transfer totals, and HANDSHAKERESP
// carries totals of its own.
constexpr uint32_t kTransferTotalsVersion = 52;
// From this version REQUESTRESP names the file offset and length of the data it carries.
constexpr uint32_t kDataPositionVersion = 54;
// First word of a tmp protocol header is a random value plus this, so it can never be a version.
constexpr uint32_t kTmpProtocolMarkerBase = 257;

inline bool is_p2p40_version(uint32_t version) {
    return version == 40 || version == 41;
}
inline bool is_p2p50_version(uint32_t version) {
    return version >= 50 && version <= 99;
}
inline bool is_valid_version(uint32_t version) {
    return is_p2p40_version(version) || is_p2p50_version(version);
}
// A first word outside 0..256 (read as signed) announces the 21-byte tmp protocol header.
inline bool is_tmp_protocol_marker(uint32_t first_word) {
    const int32_t v = static_cast<int32_t>(first_word);
    return v < 0 || v > 256;
}
// Responses take the request's version, capped at the newest version the server speaks.
inline uint32_t response_version(uint32_t request_version) {
    return request_version < kMaxResponseVersion ? request_version : kMaxResponseVersion;
}

}  // namespace tarn
