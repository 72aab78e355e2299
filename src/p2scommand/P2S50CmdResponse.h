#pragma once
// The one-byte answer to a type-identified command ("INSERTBCIDRESP", 2014).
#include <string>
#include <utility>

#include "p2scommand/P2SCommandResponse.h"

namespace tarn {

class P2S50CmdResponse : public P2SCommandResponse {
public:
    P2S50CmdResponse(std::string name, int type_id)
        : P2SCommandResponse(std::move(name), type_id, "P2S50CmdResponse") {}
};

}  // namespace tarn
