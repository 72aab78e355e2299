#pragma once
// AdminCmdStorageDelFile (225): remove a file from the catalogue now, unless it is in service.
#include <cstdint>
#include <string>

#include "admincommand/AdminCommand.h"

namespace tarn {

class AdminCmdStorageDelFile : public AdminCommand {
public:
    std::string name() const override { return "AdminCmdStorageDelFile"; }
    uint16_t type_id() const override { return kAdminStorageDelFile; }
    bool decode(const uint8_t* body, uint32_t length) override;
    uint32_t encoded_length() const override {
        return kAdminHeaderLength + 2 + 2 * kAdminIdFieldLength + 8;
    }
    bool encode(uint8_t* buffer, uint32_t& length) const override;
    std::string describe() const override;

    uint8_t m_gcid[kAdminIdLength] = {};
    uint8_t m_cid[kAdminIdLength] = {};
    uint64_t m_filesize = 0;
};

}  // namespace tarn
