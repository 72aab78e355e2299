#pragma once
// ReportPartFile (215): a client reports how far the delivery of a file to this server stands.
#include <cstdint>
#include <string>
#include <vector>

#include "admincommand/AdminCommand.h"
#include "p2pcommand/BlockRange.h"

namespace tarn {

class AdminCmdReportPartFile : public AdminCommand {
public:
    // m_stat: 0 being delivered, 1 ended (complete when m_down_ratio is 100), 3 nothing to do.
    enum Stat : uint8_t { kDelivering = 0, kEnded = 1, kIgnored = 3 };
    static constexpr uint8_t kCompleteRatio = 100;
    // Counts above the first are logged as a warning; above the second the decode fails.
    static constexpr uint32_t kWarnBlockCount = 4096;
    static constexpr uint32_t kMaxBlockCount = 65536;

    std::string name() const override { return "ReportPartFile"; }
    uint16_t type_id() const override { return kAdminReportPartFile; }
    bool decode(const uint8_t* body, uint32_t length) override;
    uint32_t encoded_length() const override;
    bool encode(uint8_t* buffer, uint32_t& length) const override;
    std::string describe() const override;

    uint8_t m_stat = 0;
    std::string m_filepath;
    uint64_t m_filesize = 0;
    uint8_t m_cid[kAdminIdLength] = {};
    uint8_t m_gcid[kAdminIdLength] = {};
    uint8_t m_down_ratio = 0;
    // m_block_num on the wire is the size of this list.
    std::vector<BlockRange> m_ranges;
};

}  // namespace tarn
