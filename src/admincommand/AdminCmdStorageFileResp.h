#pragma once
// AdminCmdStorageFileResp (230): the answer to the storage and publish-delete commands.
#include <cstdint>
#include <string>

#include "admincommand/AdminResultCommand.h"

namespace tarn {

class AdminCmdStorageFileResp : public AdminResultCommand {
public:
    using AdminResultCommand::AdminResultCommand;

    std::string name() const override { return "AdminCmdStorageFileResp"; }
    uint16_t type_id() const override { return kAdminStorageFileResp; }
    // Logged under the name the storage clients know it by.
    std::string describe() const override {
        return "[AdminCmdRequestStorageFileResp, m_result=" +
               std::to_string(static_cast<int32_t>(m_result)) + "]";
    }
};

}  // namespace tarn
