#pragma once
// AdminCmdTransferFileRsp (410): how a file transfer ended.
#include <cstdint>
#include <string>

#include "admincommand/AdminCommand.h"

namespace tarn {

class AdminCmdTransferFileRsp : public AdminCommand {
public:
    static constexpr uint32_t kMaxStatus = 2;

    std::string name() const override { return "AdminCmdTransferFileRsp"; }
    uint16_t type_id() const override { return kAdminTransferFileRsp; }
    // A status other than 0, 1 or 2 fails the decode.
    bool decode(const uint8_t* body, uint32_t length) override;
    uint32_t encoded_length() const override { return kAdminHeaderLength + 6; }
    bool encode(uint8_t* buffer, uint32_t& length) const override;
    std::string describe() const override;

    uint32_t m_status = 0;
};

}  // namespace tarn
