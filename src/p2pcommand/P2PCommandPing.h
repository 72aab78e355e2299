#pragma once
// PING (12): the datagram that keeps the server visible to the ping server. It has a framing
// of its own, without a length field.
#include <cstdint>
#include <string>
#include <vector>

#include "p2pcommand/P2PCommand.h"

namespace tarn {

class P2PCommandPing : public P2PCommand {
public:
    static constexpr uint8_t kId = 12;

    std::string name() const override { return "PING"; }
    uint8_t cmd_id() const override { return kId; }
    bool decode_parameters(const uint8_t*, uint32_t) override { return unsupported_decode(); }
    uint32_t encoded_length() const override;
    bool encode(uint8_t* buffer, uint32_t& length) const override;

    std::string m_peerid;
    // IPv4 address in network byte order, written to the wire as it is stored.
    uint32_t m_local_ip = 0;
    uint16_t m_upload_port = 0;
    uint32_t m_product_flag = 0;
    // major << 16 | build number.
    uint32_t m_product_version = 0;
    std::vector<std::string> m_strings;
};

}  // namespace tarn
