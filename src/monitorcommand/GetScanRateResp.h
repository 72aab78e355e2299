#pragma once
// GET_SCAN_RATE_RESP (126): the six fields of the scan progress record. The counts travel as
// u32 words; the record's -1 ("not known yet") goes out as 0xFFFFFFFF and comes back as -1.
#include <cstdint>
#include <string>
#include <utility>

#include "common/scanstat.h"
#include "monitorcommand/C2SCommand.h"

namespace tarn {

class GetScanRateResp : public C2SCommand {
public:
    static constexpr uint16_t kTypeId = 126;

    GetScanRateResp() = default;
    explicit GetScanRateResp(ScanStatRecord record) : m_record(std::move(record)) {}

    std::string name() const override { return "GET_SCAN_RATE_RESP"; }
    uint16_t type_id() const override { return kTypeId; }
    bool decode(const uint8_t* body, uint32_t length) override;
    uint32_t encoded_length() const override;
    std::string describe() const override;

    ScanStatRecord m_record;

protected:
    bool encode_fields(ByteBuffer& out) const override;
};

}  // namespace tarn
