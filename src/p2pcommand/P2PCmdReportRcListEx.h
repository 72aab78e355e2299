#pragma once
// REPORTRCLIST (61): the list of files this server offers, sent to the resource hub inside the
// encrypted hub framing. It writes its own 12-byte header; the hub codec encrypts what follows.
#include <cstdint>
#include <string>
#include <vector>

#include "p2pcommand/P2PCommand.h"

namespace tarn {

class P2PCmdReportRcListEx : public P2PCommand {
public:
    static constexpr uint8_t kId = 61;
    static constexpr uint32_t kIdLength = 20;

    struct Resource {
        uint64_t file_size = 0;
        uint8_t cid[kIdLength] = {};
        uint8_t gcid[kIdLength] = {};
    };

    std::string name() const override { return "REPORTRCLIST"; }
    uint8_t cmd_id() const override { return kId; }
    void set_header(uint32_t version, uint32_t sequence) override;
    bool decode_parameters(const uint8_t* buffer, uint32_t length) override;
    uint32_t encoded_length() const override;
    bool encode(uint8_t* buffer, uint32_t& length) const override;

    void add_rc(uint64_t file_size, const uint8_t cid[kIdLength], const uint8_t gcid[kIdLength]);
    size_t get_rc_count() const { return m_resources.size(); }
    uint32_t sequence() const { return m_sequence; }

    std::string m_peerid;
    uint32_t m_external_ip = 0;
    uint16_t m_upload_port = 0;
    uint32_t m_product_flag = 0;

private:
    uint32_t m_sequence = 0;
    std::vector<Resource> m_resources;
};

}  // namespace tarn
