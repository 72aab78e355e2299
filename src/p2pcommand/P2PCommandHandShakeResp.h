#pragma once
// HANDSHAKERESP (101, p2p50, sent): the server's answer to HANDSHAKE.
#include <cstdint>
#include <string>

#include "p2pcommand/P2PCommand.h"

namespace tarn {

class P2PCommandHandShakeResp : public P2PCommand {
public:
    static constexpr uint8_t kId = 101;
    static constexpr uint8_t kAccepted = 0;
    static constexpr uint8_t kUnavailable = 102;
    // Stand where HANDSHAKE carries the peer's totals and trailing flag (version 52 on).
    static constexpr uint64_t kAdvertisedTotal = 104857600;

    std::string name() const override { return "HANDSHAKERESP"; }
    uint8_t cmd_id() const override { return kId; }
    bool decode_parameters(const uint8_t*, uint32_t) override { return unsupported_decode(); }
    uint32_t encoded_length() const override;
    bool encode(uint8_t* buffer, uint32_t& length) const override;

    uint8_t m_result = 2;
    std::string m_peerid;
    // major << 16 | build number of this server.
    uint32_t m_product_version = 0;
};

}  // namespace tarn
