#pragma once
// The one-byte answer to a type-identified command ("INSERTBCIDRESP", 2014).
#include <cstdint>
#include <string>

#include "p2scommand/P2SCommand.h"

namespace tarn {

class P2S50CmdResponse : public P2SCommand {
public:
    P2S50CmdResponse(std::string name, int type_id);

    std::string cmd_name() const override { return m_name; }
    int cmd_typeid() const override { return m_type_id; }
    bool decode_parameters(const uint8_t* bytes, uint32_t length) override;
    // Responses are only received.
    uint32_t encoded_length() const override;
    bool encode(uint8_t* buffer, uint32_t& length) const override;

    uint8_t m_is_succ = 0;

protected:
    void describe_fields(std::ostream& out) const override;

private:
    std::string m_name;
    int m_type_id;
};

}  // namespace tarn
