#pragma once
// GET_SCAN_RATE (125): asks for the scan progress record; the type id alone.
#include <cstdint>
#include <string>

#include "monitorcommand/C2SCommand.h"

namespace tarn {

class GetScanRate : public C2SCommand {
public:
    static constexpr uint16_t kTypeId = 125;

    std::string name() const override { return "GET_SCAN_RATE"; }
    uint16_t type_id() const override { return kTypeId; }
    bool decode(const uint8_t*, uint32_t) override { return true; }
    uint32_t encoded_length() const override { return kHeaderLength + kTypeIdLength; }
    std::string describe() const override;

protected:
    bool encode_fields(ByteBuffer&) const override { return true; }
};

}  // namespace tarn
