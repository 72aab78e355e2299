#pragma once
// MODIFYSTATUS_RESP (104) and DELETEFILES_RESP (214): one class, named and numbered by its maker.
#include <cstdint>
#include <string>
#include <utility>

#include "admincommand/AdminResultCommand.h"

namespace tarn {

class AdminCmdModifyResp : public AdminResultCommand {
public:
    AdminCmdModifyResp(std::string name, uint16_t type_id, uint32_t result = 0)
        : AdminResultCommand(result), m_name(std::move(name)), m_type_id(type_id) {}

    std::string name() const override { return m_name; }
    uint16_t type_id() const override { return m_type_id; }

private:
    std::string m_name;
    uint16_t m_type_id;
};

}  // namespace tarn
