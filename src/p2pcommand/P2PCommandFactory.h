#pragma once
// Turns a received header and body of the peer protocol into a command object.
#include <cstdint>
#include <memory>

#include "p2pcommand/P2PCommand.h"

namespace tarn {

// Owning pointer whose deleter leaves the shared instances alone.
using P2PCommandPtr = std::unique_ptr<P2PCommand, P2PCommandReleaser>;

class P2PCommandFactory {
public:
    static constexpr uint32_t kMaxCommandNameLength = 128;
    // Sequence given to p2p50 commands, whose framing has none.
    static constexpr uint32_t kNoSequence = 0xFFFFFFFFu;

    // `header` is the received framing header as little-endian u32 words: the version first
    // and, for p2p40, the sequence second (a tmp protocol header is passed with its version
    // moved to the front). `body` is the received body; for p2p50 its first byte is the id.
    // Null, with the reason logged, for anything that is not a well-formed accepted command.
    static P2PCommandPtr create(const void* header, int32_t header_length, const void* body,
                                int32_t body_length);

    // Deletes a command unless it is one of the shared instances.
    static void release_command(P2PCommand* command);
};

}  // namespace tarn
