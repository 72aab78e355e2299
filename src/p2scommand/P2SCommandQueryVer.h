#pragma once
// QUERYVER (201, version 50): the update monitor asks the update server which version of the
// server program it offers.
#include <cstdint>
#include <string>

#include "p2scommand/P2SCommand.h"

namespace tarn {

class P2SCommandQueryVer : public P2SCommand {
public:
    static constexpr int kTypeId = 201;
    static constexpr int32_t kVersion = 50;
    static constexpr uint32_t kTag = 0x5EBE3F5B;
    static constexpr uint32_t kProductCode = 13;
    static constexpr uint32_t kPackageId = 103;

    // The sequence is the next one of the process.
    P2SCommandQueryVer(std::string peerid, std::string installed_version,
                       uint32_t package_id = kPackageId, std::string os_name = "windows");

    std::string cmd_name() const override { return "QUERYVER"; }
    int cmd_typeid() const override { return kTypeId; }
    bool decode_parameters(const uint8_t* bytes, uint32_t length) override;
    // 44 + the lengths of the peer id, the installed version and the system name.
    uint32_t encoded_length() const override;
    bool encode(uint8_t* buffer, uint32_t& length) const override;

    std::string m_peerid;
    uint32_t m_product_code = kProductCode;
    uint32_t m_package_id;
    std::string m_installed_version;
    std::string m_os_name;
    // Closing word the update server expects as 1.
    uint32_t m_query_flag = 1;

protected:
    void describe_fields(std::ostream& out) const override;
};

}  // namespace tarn
