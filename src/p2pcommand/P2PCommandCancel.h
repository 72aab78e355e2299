#pragma once
// CANCEL (108, p2p50, received): drops the peer's queued requests. No parameters.
#include <cstdint>
#include <string>

#include "p2pcommand/P2PCommand.h"

namespace tarn {

class P2PCommandCancel : public P2PCommand {
public:
    static constexpr uint8_t kId = 108;

    std::string name() const override { return "CANCEL"; }
    uint8_t cmd_id() const override { return kId; }
    bool decode_parameters(const uint8_t*, uint32_t) override { return true; }
    uint32_t encoded_length() const override { return unsupported_encoded_length(); }
    bool encode(uint8_t*, uint32_t&) const override { return unsupported_encode(); }
};

}  // namespace tarn
