#pragma once
// The one-byte reply of the resource hub to a REPORTRCLIST; name and id come from the hub
// codec that creates it.
#include <cstdint>
#include <string>

#include "p2pcommand/P2PCommand.h"

namespace tarn {

class P2PSCmdResponse : public P2PCommand {
public:
    P2PSCmdResponse(std::string name, uint8_t id);

    std::string name() const override { return m_name; }
    uint8_t cmd_id() const override { return m_id; }
    bool decode_parameters(const uint8_t* buffer, uint32_t length) override;
    uint32_t encoded_length() const override;
    bool encode(uint8_t* buffer, uint32_t& length) const override;

    uint8_t m_is_succ = 0;

private:
    std::string m_name;
    uint8_t m_id;
};

}  // namespace tarn
