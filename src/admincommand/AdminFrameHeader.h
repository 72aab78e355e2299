#pragma once
// The 16-byte header in front of every admin command, and the checks both ends of a connection
// make on it before they read the body it announces.
#include <cstdint>

namespace tarn {

struct AdminFrameHeader {
    enum class Check { ok, bad_version, bad_magic, bad_body_length };

    uint32_t version = 0;
    uint32_t magic = 0;
    uint32_t time = 0;
    uint32_t body_length = 0;

    // Reads the four little-endian words; false when fewer than 16 bytes are given.
    bool parse(const void* bytes, uint32_t length);
    // Version 10, one of the two magics, and a body of 1 to `max_body_length` bytes, checked in
    // that order; the first that fails is the answer.
    Check check(uint32_t max_body_length) const;
};

}  // namespace tarn
