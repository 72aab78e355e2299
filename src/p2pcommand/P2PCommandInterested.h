#pragma once
// INTERESTED (102, p2p50): asks which blocks may be downloaded; the server also sends it to
// learn the peer's progress.
#include <cstdint>
#include <string>

#include "p2pcommand/P2PCommand.h"

namespace tarn {

class P2PCommandInterested : public P2PCommand {
public:
    static constexpr uint8_t kId = 102;
    static constexpr uint32_t kParametersLength = 9;

    std::string name() const override { return "INTERESTED"; }
    uint8_t cmd_id() const override { return kId; }
    bool decode_parameters(const uint8_t* buffer, uint32_t length) override;
    uint32_t encoded_length() const override { return p2p50_framing_length() + kParametersLength; }
    bool encode(uint8_t* buffer, uint32_t& length) const override;
    std::string to_string() const override;

    uint8_t m_by_what = 0;
    uint32_t m_min_block_size = 0;
    uint32_t m_max_block_count = 0;
};

}  // namespace tarn
