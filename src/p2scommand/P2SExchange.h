#pragma once
// The steps both hub command factories share: sealing and sending one message, receiving and
// opening one, and reading the command name or type id that heads a p2s body. Every step logs
// its failures to the logger the calling factory passes, so each factory keeps its own log.
#include <log4cplus/logger.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/ByteBuffer.h"
#include "p2scommand/P2SCommand.h"
#include "p2scommand/P2SMessage.h"

namespace tarn {

class P2SExchange {
public:
    // Seals `length` encoded bytes in `buffer` (encrypting when asked) and sends them; `total`
    // is the number of bytes sent. `protocol` ("p2s" or "p2ps") names the framing in the log.
    static bool send(log4cplus::Logger& log, int fd, std::vector<uint8_t>& buffer, uint32_t length,
                     bool encrypt, const std::string& name, const char* protocol, int timeout_ms,
                     uint32_t& total);

    // Receives one message; true with the plaintext body in `r`, the refusal logged otherwise.
    static bool receive(log4cplus::Logger& log, int fd, const P2SMessage::Rules& rules,
                        const char* protocol, int timeout_ms, P2SMessage::Received& r);

    // Reads the length-prefixed command name that opens a body below the typed version.
    static bool read_name(log4cplus::Logger& log, ByteBuffer& in, size_t body_size,
                          std::string& name);
    // Reads the command type id of a typed body.
    static bool read_type_id(log4cplus::Logger& log, ByteBuffer& in, size_t body_size,
                             int& type_id);

    // Gives `command` the header's version and sequence and decodes the rest of the body.
    static bool decode(log4cplus::Logger& log, P2SCommand& command, const P2SMessage::Received& r,
                       ByteBuffer& in);
};

}  // namespace tarn
