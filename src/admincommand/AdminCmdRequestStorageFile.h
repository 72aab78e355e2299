/*
 * Declares the request a storage client sends for a file by GCID. The GCID, size, path and source
 * port are plain public fields, filled by decode or set before encode.
 */
#pragma once
// AdminCmdRequestStorageFile (221): a storage client asks for a file by GCID.
#include <cstdint>
#include <string>

#include "admincommand/AdminCommand.h"

namespace tarn {

class AdminCmdRequestStorageFile : public AdminCommand {
public:
    std::string name() const override { return "AdminCmdRequestStorageFile"; }
    uint16_t type_id() const override { return kAdminRequestStorageFile; }
    bool decode(const uint8_t* body, uint32_t length) override;
    uint32_t encoded_length() const override;
    bool encode(uint8_t* buffer, uint32_t& length) const override;
    std::string describe() const override;

    uint8_t m_gcid[kAdminIdLength] = {};
    uint64_t m_filesize = 0;
    std::string m_filepath;
    // Carried as a full u32 on the wire; decode does not check its range.
    uint32_t m_src_port = 0;
};

}  // namespace tarn
