#pragma once
// A hub's answer that carries a count: "COUNTPEERRCRESP" (140) and "CIDDOWNTIMESRESP" (100).
// The count is present only when the answer reports success.
#include <cstdint>
#include <string>

#include "p2scommand/P2SCommandResponse.h"

namespace tarn {

class P2SCommandIntResp : public P2SCommandResponse {
public:
    P2SCommandIntResp(std::string name, int type_id);

    bool decode_parameters(const uint8_t* bytes, uint32_t length) override;

    // Unset (0) when m_is_succ is 0.
    uint32_t m_value = 0;

protected:
    void describe_fields(std::ostream& out) const override;
};

}  // namespace tarn
