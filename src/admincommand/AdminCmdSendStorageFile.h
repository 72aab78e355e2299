/*
 * Declares the command a storage client sends to announce a file: two 20-byte identifiers, a size,
 * a path and a result word. decode reads them, encode writes them, and encoded_length gives the
 * exact frame size encode must fill.
 */
#pragma once
// AdminCmdSendStorageFile (222): a storage client announces a file it sends.
#include <cstdint>
#include <string>

#include "admincommand/AdminCommand.h"

namespace tarn {

class AdminCmdSendStorageFile : public AdminCommand {
public:
    std::string name() const override { return "AdminCmdSendStorageFile"; }
    uint16_t type_id() const override { return kAdminSendStorageFile; }
    bool decode(const uint8_t* body, uint32_t length) override;
    uint32_t encoded_length() const override;
    bool encode(uint8_t* buffer, uint32_t& length) const override;
    std::string describe() const override;

    uint8_t m_gcid[kAdminIdLength] = {};
    uint8_t m_cid[kAdminIdLength] = {};
    uint64_t m_filesize = 0;
    std::string m_filepath;
    uint32_t m_result = 0;
};

}  // namespace tarn
