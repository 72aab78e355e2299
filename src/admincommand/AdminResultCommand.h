#pragma once
// Base of the answers that carry nothing but a u32 result after the type id.
#include <cstdint>
#include <string>

#include "admincommand/AdminCommand.h"

namespace tarn {

class AdminResultCommand : public AdminCommand {
public:
    explicit AdminResultCommand(uint32_t result = 0) : m_result(result) {}

    bool decode(const uint8_t* body, uint32_t length) override;
    uint32_t encoded_length() const override { return kAdminHeaderLength + 6; }
    bool encode(uint8_t* buffer, uint32_t& length) const override;
    // "[<name>, result=<n>]"
    std::string describe() const override;

    uint32_t m_result;
};

}  // namespace tarn
