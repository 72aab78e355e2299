#pragma once
// SERVERTRAFFIC (201): the traffic of the whole server over one statistics dump interval.
#include <cstdint>
#include <string>

#include "statcommand/StatCmdServerRecord.h"

namespace tarn {

class StatCmdServerTraffic : public StatCmdServerRecord {
public:
    static constexpr uint16_t kTypeId = 201;
    // Header, type id, both length words and the fixed fields; the two texts come on top.
    static constexpr uint32_t kFixedLength = 58;

    using StatCmdServerRecord::StatCmdServerRecord;

    uint16_t type_id() const override { return kTypeId; }
    std::string name() const override { return "SERVERTRAFFIC"; }
    bool decode(const uint8_t* body, uint32_t length) override;
    uint32_t encoded_length() const override;
    bool encode(uint8_t* buffer, uint32_t& length) const override;
    std::string describe() const override;

    uint32_t m_cur_user_count = 0;
    uint32_t m_max_user_count = 0;
    // The two file counters of the upload statistics record, in its order.
    uint32_t m_file_num1 = 0;
    uint32_t m_file_num2 = 0;
    uint64_t m_uploaded_bytes = 0;
};

}  // namespace tarn
