#pragma once
// The statistics server's side of the wire: turns a received header and body into a command.
#include <cstdint>
#include <memory>

#include "statcommand/StatCommand.h"

namespace tarn {

// The values of a received 16-byte header.
struct StatCommandHeader {
    uint32_t version = 0;
    uint32_t magic = 0;
    uint32_t time = 0;
    uint32_t body_length = 0;
};

class StatCommandFactory {
public:
    // Largest body a receiver accepts: the sender encodes into 32 KiB.
    static constexpr uint32_t kMaxBodyLength = 32768 - StatCommand::kHeaderLength;

    // Reads a header; false (logged) when it is short, its magic is wrong or its body length
    // is out of range. The version is not checked: it is only carried along.
    static bool decode_header(const void* data, int32_t length, StatCommandHeader& header);

    // A new command for a header and the body it announced (type id first); null, with the
    // reason logged, for anything that is not a well-formed known command.
    static std::unique_ptr<StatCommand> create(const void* header, int32_t header_length,
                                               const void* body, int32_t body_length);
    // An empty command of that type id; null for an unknown one.
    static std::unique_ptr<StatCommand> create(uint16_t type_id);
};

}  // namespace tarn
