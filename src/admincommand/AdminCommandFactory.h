#pragma once
// Turns a received admin frame into a command object.
#include <cstdint>

#include "admincommand/AdminCommand.h"

namespace tarn {

class AdminCommandFactory {
public:
    // A new command of the class the type id names; null (logged) for any other id.
    static AdminCommandPtr create(uint16_t type_id);

    // `header` is the received 16-byte header, `body` the body it announced (type id first).
    // Null, with the reason logged, when an argument is missing, the version is not 10, the
    // type id is unknown or the fields do not decode. The command keeps the header's time.
    static AdminCommandPtr decode_command(const void* header, int32_t header_length,
                                          const void* body, int32_t body_length);
};

}  // namespace tarn
