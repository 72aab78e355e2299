#pragma once
// A little-endian word read in place, for peeking at a header before a ByteBuffer cursor is
// worth making (record type words, frame lengths, file magics).
#include <cstdint>

namespace tarn {

inline uint32_t load_le32(const void* p) {
    const auto* b = static_cast<const uint8_t*>(p);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

}  // namespace tarn
