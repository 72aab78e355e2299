#pragma once
// REQUESTRESP (107, p2p50, sent): the envelope in front of the requested file data. The data
// itself is written by the send path; the framing's body length already counts it.
#include <cstdint>
#include <string>

#include "p2pcommand/P2PFileDataResponse.h"

namespace tarn {

class P2PCommandRequestResp : public P2PFileDataResponse {
public:
    static constexpr uint8_t kId = 107;

    std::string name() const override { return "REQUESTRESP"; }
    uint8_t cmd_id() const override { return kId; }
    bool decode_parameters(const uint8_t*, uint32_t) override { return unsupported_decode(); }
    uint32_t encoded_length() const override;
    bool encode(uint8_t* buffer, uint32_t& length) const override;

    // Bytes of file data that follow the envelope on the wire.
    uint32_t data_length() const;
    // Where the encoded envelope holds the data's offset in the file (8 bytes, little-endian),
    // or 0 for a version that carries none. Envelopes that differ only in the offset can be
    // encoded once and copied with the offset written in here.
    uint32_t offset_position() const;

    uint8_t m_result = 102;
};

}  // namespace tarn
