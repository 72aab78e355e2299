/*
 * Declares the answer to a scan request, a command whose body is one 16-bit result code and whose
 * size is therefore fixed.
 */
#pragma once
// SCAN_DIR_RESP (124): the answer to SCAN_DIR; m_result 0 means the scan was requested.
#include <cstdint>
#include <string>

#include "monitorcommand/C2SCommand.h"

namespace tarn {

class ScanDirResp : public C2SCommand {
public:
    static constexpr uint16_t kTypeId = 124;

    ScanDirResp() = default;
    explicit ScanDirResp(uint16_t result) : m_result(result) {}

    std::string name() const override { return "SCAN_DIR_RESP"; }
    uint16_t type_id() const override { return kTypeId; }
    bool decode(const uint8_t* body, uint32_t length) override;
    // Fixed size: the shared header and type id plus the two bytes of m_result, whatever its
    // value.
    uint32_t encoded_length() const override { return kHeaderLength + kTypeIdLength + 2; }
    std::string describe() const override;

    uint16_t m_result = 0;

protected:
    bool encode_fields(ByteBuffer& out) const override;
};

}  // namespace tarn
