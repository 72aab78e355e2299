#pragma once
// Cuts the byte stream of one monitor connection into commands.
//
// A reader hands over whatever a read returned, in any pieces, and takes whole decoded commands
// out, one at a time, so that it can stop between two commands (say, while a response waits to
// be sent) and carry on later with what is still held.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "monitorcommand/C2SCommand.h"

namespace tarn {

class C2SStreamSplitter {
public:
    // Bodies above `max_body_length` break the stream. The server takes requests of at most
    // 4096 bytes; a client reading answers allows more, as a progress answer carries a path.
    explicit C2SStreamSplitter(uint32_t max_body_length = C2SCommand::kMaxBodyLength)
        : m_max_body_length(max_body_length) {}

    void append(const void* data, size_t length);

    // 1: `command` holds the next command. 0: more bytes are needed. -1: the stream is broken
    // (a body length above the limit, or a body that is no command) and the connection should
    // close; every later call returns -1 too.
    int next(C2SCommandPtr& command);

    // Bytes still missing for the command being received (its length word or its body); 0 when
    // a whole command is held or the stream is broken. A reader that asks its socket for no more
    // than this never holds more than one command.
    size_t bytes_wanted() const;
    size_t buffered() const { return m_buffer.size(); }
    bool failed() const { return m_failed; }
    // Drops everything held, a broken state included.
    void reset();

private:
    // The body length announced by the held length word; only valid with 4 bytes held.
    uint32_t announced_length() const;

    uint32_t m_max_body_length;
    std::vector<uint8_t> m_buffer;
    bool m_failed = false;
};

}  // namespace tarn
