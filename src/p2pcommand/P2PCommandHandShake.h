#pragma once
// HANDSHAKE (100, p2p50, received): names the wanted file by GCID and size and introduces the
// peer.
#include <cstdint>
#include <string>

#include "p2pcommand/P2PCommand.h"

namespace tarn {

class P2PCommandHandShake : public P2PCommand {
public:
    static constexpr uint8_t kId = 100;
    static constexpr uint32_t kGcidLength = 20;

    std::string name() const override { return "HANDSHAKE"; }
    uint8_t cmd_id() const override { return kId; }
    bool decode_parameters(const uint8_t* buffer, uint32_t length) override;
    uint32_t encoded_length() const override { return unsupported_encoded_length(); }
    bool encode(uint8_t*, uint32_t&) const override { return unsupported_encode(); }
    std::string to_string() const override;

    // major * 10000 + minor of m_product_ver.
    uint32_t client_version() const;

    uint32_t m_connect_id = 0;
    uint8_t m_by_what = 0;
    uint8_t m_gcid[kGcidLength] = {};
    uint64_t m_filesize = 0;
    uint8_t m_file_status = 0;
    std::string m_peerid;
    std::string m_internal_ip;
    uint32_t m_port = 0;
    uint32_t m_product_ver = 0;
    uint64_t m_down_total = 0;
    uint64_t m_upload_total = 0;
    // Sent by newer peers after the totals; kept, not used.
    uint8_t m_trailing_flag = 0;
};

}  // namespace tarn
