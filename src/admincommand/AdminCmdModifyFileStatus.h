#pragma once
// MODIFYSTATUS (103): sets a file's publishing settings.
#include <cstdint>
#include <string>

#include "admincommand/AdminCommand.h"

namespace tarn {

class AdminCmdModifyFileStatus : public AdminCommand {
public:
    static constexpr uint8_t kMaxPriority = 2;

    std::string name() const override { return "MODIFYSTATUS"; }
    uint16_t type_id() const override { return kAdminModifyStatus; }
    // Older clients end the body after the stop time, or after the minimum speed; the fields
    // they leave out stay 0.
    bool decode(const uint8_t* body, uint32_t length) override;
    uint32_t encoded_length() const override { return kAdminHeaderLength + 48; }
    bool encode(uint8_t* buffer, uint32_t& length) const override;
    std::string describe() const override;

    uint8_t m_cid[kAdminIdLength] = {};
    uint64_t m_filesize = 0;
    // Seconds since 1970; 0 means no limit.
    uint32_t m_start_time = 0;
    uint32_t m_stop_time = 0;
    uint8_t m_priority = 0;
    uint32_t m_min_delivery_speed = 0;
    uint8_t m_type = 0;
};

}  // namespace tarn
