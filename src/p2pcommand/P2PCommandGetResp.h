#pragma once
// GETRESP (91, p2p40, sent): the envelope in front of the data a GET asked for. Unlike
// REQUESTRESP, its body length does not count the data that follows.
#include <cstdint>
#include <string>

#include "p2pcommand/P2PFileDataResponse.h"

namespace tarn {

class P2PCommandGetResp : public P2PFileDataResponse {
public:
    static constexpr uint8_t kId = 91;

    std::string name() const override { return "GETRESP"; }
    uint8_t cmd_id() const override { return kId; }
    void set_header(uint32_t version, uint32_t sequence) override;
    bool decode_parameters(const uint8_t*, uint32_t) override { return unsupported_decode(); }
    uint32_t encoded_length() const override;
    bool encode(uint8_t* buffer, uint32_t& length) const override;

    uint32_t sequence() const { return m_sequence; }
    // Bytes of file data announced in the envelope.
    uint64_t data_length() const;

    uint8_t m_result = 2;

private:
    uint32_t m_sequence = 0;
};

}  // namespace tarn
