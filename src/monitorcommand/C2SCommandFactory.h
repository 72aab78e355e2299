#pragma once
// Turns a received monitor command body (type id first) into a command object.
#include <cstdint>

#include "monitorcommand/C2SCommand.h"

namespace tarn {

class C2SCommandFactory {
public:
    // Null, with the reason logged, for a missing body, a body too short for its type id, an
    // unknown type id or fields that do not decode. The caller owns the command.
    static C2SCommandPtr decode_command(const void* body, int32_t length);
    // An empty command of the given type, or null for an unknown type id.
    static C2SCommandPtr create(uint16_t type_id);
};

}  // namespace tarn
