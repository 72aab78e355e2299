/*
 * Declares the reply to CANCEL. It is sized as just the p2p50 or tmp framing and is encoded only:
 * decoding one logs a warning and fails.
 */
#pragma once
// CANCELRESP (109, p2p50, sent): the framing alone.
#include <cstdint>
#include <string>

#include "p2pcommand/P2PCommand.h"

namespace tarn {

class P2PCommandCancelResp : public P2PCommand {
public:
    static constexpr uint8_t kId = 109;

    std::string name() const override { return "CANCELRESP"; }
    uint8_t cmd_id() const override { return kId; }
    bool decode_parameters(const uint8_t*, uint32_t) override { return unsupported_decode(); }
    uint32_t encoded_length() const override { return p2p50_framing_length(); }
    bool encode(uint8_t* buffer, uint32_t& length) const override;
};

}  // namespace tarn
