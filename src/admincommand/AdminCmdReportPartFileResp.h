/*
 * Declares the ReportPartFile answer as a result-only command that adds just its name and type
 * number, and takes its constructors and result from AdminResultCommand.
 */
#pragma once
// ReportPartFileResp (216): the answer to ReportPartFile.
#include <cstdint>
#include <string>

#include "admincommand/AdminResultCommand.h"

namespace tarn {

class AdminCmdReportPartFileResp : public AdminResultCommand {
public:
    using AdminResultCommand::AdminResultCommand;

    std::string name() const override { return "ReportPartFileResp"; }
    uint16_t type_id() const override { return kAdminReportPartFileResp; }
};

}  // namespace tarn
