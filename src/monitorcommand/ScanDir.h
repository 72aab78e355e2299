#pragma once
// SCAN_DIR (123): asks for a scan of the seed directories at once. The text is the directory
// list to scan, in the form of the configured list (entries separated by ';').
#include <cstdint>
#include <string>
#include <utility>

#include "monitorcommand/C2SCommand.h"

namespace tarn {

class ScanDir : public C2SCommand {
public:
    static constexpr uint16_t kTypeId = 123;

    ScanDir() = default;
    explicit ScanDir(std::string dir) : m_dir(std::move(dir)) {}

    std::string name() const override { return "SCAN_DIR"; }
    uint16_t type_id() const override { return kTypeId; }
    bool decode(const uint8_t* body, uint32_t length) override;
    uint32_t encoded_length() const override;
    std::string describe() const override;

    std::string m_dir;

protected:
    bool encode_fields(ByteBuffer& out) const override;
};

}  // namespace tarn
