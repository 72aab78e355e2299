#pragma once
// GET (90, p2p40): a whole request of the older protocol, naming the file by CID and size and
// the wanted byte range. Received by the server; encodable for clients and tools.
#include <cstdint>
#include <string>

#include "p2pcommand/P2PCommand.h"

namespace tarn {

class P2PCommandGet : public P2PCommand {
public:
    static constexpr uint8_t kId = 90;
    static constexpr uint32_t kCidLength = 20;

    std::string name() const override { return "GET"; }
    uint8_t cmd_id() const override { return kId; }
    void set_header(uint32_t version, uint32_t sequence) override;
    bool decode_parameters(const uint8_t* buffer, uint32_t length) override;
    uint32_t encoded_length() const override;
    bool encode(uint8_t* buffer, uint32_t& length) const override;
    std::string to_string() const override;

    uint32_t sequence() const { return m_sequence; }

    // The peer's own path of the file; carried on the wire, not used by the server.
    std::string m_full_path;
    uint64_t m_request_file_pos = 0;
    uint64_t m_request_file_len = 0;
    uint64_t m_filesize = 0;
    uint8_t m_cid[kCidLength] = {};

private:
    uint32_t m_sequence = 0;
};

}  // namespace tarn
