#pragma once
// FILESTAT (203): the upload statistics of one file over one query interval.
#include <array>
#include <cstdint>
#include <string>

#include "statcommand/StatCmdServerRecord.h"

namespace tarn {

class StatCmdFileStat : public StatCmdServerRecord {
public:
    static constexpr uint16_t kTypeId = 203;
    static constexpr uint32_t kCidLength = 20;
    // Header, type id, the length words and the fixed fields; the two texts come on top.
    static constexpr uint32_t kFixedLength = 100;

    using StatCmdServerRecord::StatCmdServerRecord;

    uint16_t type_id() const override { return kTypeId; }
    std::string name() const override { return "FILESTAT"; }
    bool decode(const uint8_t* body, uint32_t length) override;
    uint32_t encoded_length() const override;
    bool encode(uint8_t* buffer, uint32_t& length) const override;
    std::string describe() const override;

    std::array<uint8_t, kCidLength> m_cid{};
    uint64_t m_filesize = 0;
    uint64_t m_uploaded_bytes = 0;
    uint32_t m_down_file_num = 0;
    uint32_t m_max_speed_kb = 0;
    uint32_t m_min_speed_kb = 0;
    uint64_t m_total_speed_kb = 0;
    uint32_t m_speed_session_num = 0;
    uint16_t m_is_get_downloadtimes = 0;
};

}  // namespace tarn
