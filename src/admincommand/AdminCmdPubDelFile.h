#pragma once
// AdminCmdPubDelFile (224): withdraw a published file; the catalogue drops it at its next load.
#include <cstdint>
#include <string>

#include "admincommand/AdminCommand.h"

namespace tarn {

class AdminCmdPubDelFile : public AdminCommand {
public:
    std::string name() const override { return "AdminCmdPubDelFile"; }
    uint16_t type_id() const override { return kAdminPubDelFile; }
    bool decode(const uint8_t* body, uint32_t length) override;
    uint32_t encoded_length() const override;
    bool encode(uint8_t* buffer, uint32_t& length) const override;
    std::string describe() const override;

    uint8_t m_gcid[kAdminIdLength] = {};
    uint8_t m_cid[kAdminIdLength] = {};
    uint64_t m_filesize = 0;
    std::string m_filepath;
};

}  // namespace tarn
