/*
 * Declares the REQUEST command, which is only received: it decodes a byte-range request, and its
 * encode hooks refuse through the base's unsupported helpers.
 */
#pragma once
// REQUEST (106, p2p50, received): asks for a byte range of the handshaken file.
#include <cstdint>
#include <string>

#include "p2pcommand/P2PCommand.h"

namespace tarn {

class P2PCommandRequest : public P2PCommand {
public:
    static constexpr uint8_t kId = 106;

    std::string name() const override { return "REQUEST"; }
    uint8_t cmd_id() const override { return kId; }
    bool decode_parameters(const uint8_t* buffer, uint32_t length) override;
    uint32_t encoded_length() const override { return unsupported_encoded_length(); }
    bool encode(uint8_t*, uint32_t&) const override { return unsupported_encode(); }
    std::string to_string() const override;

    // Kept as uint8_t, so to_string() casts it to print a number rather than a character.
    uint8_t m_by_what = 0;
    uint64_t m_file_pos = 0;
    uint64_t m_file_len = 0;
    uint32_t m_max_packet_size = 0;
};

}  // namespace tarn
