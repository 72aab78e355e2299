#pragma once
// A byte range of a file as INTERESTEDRESP carries it: a flags byte whose low nibble is the
// width of the position field and whose high nibble the width of the length field, then both
// values little-endian in those widths.
#include <cstdint>

namespace tarn {

class ByteBuffer;

struct BlockRange {
    uint64_t position = 0;
    uint64_t length = 0;

    // 9, 13 or 17: each value takes 4 bytes below 2^32 and 8 otherwise.
    uint32_t encoded_size() const;
    bool encode(ByteBuffer& out) const;
    // Accepts any widths; bytes beyond the eighth of a field contribute nothing. Fails, with the
    // cursor where it was, when a field would run past the end.
    bool decode(ByteBuffer& in);

    bool operator==(const BlockRange& other) const {
        return position == other.position && length == other.length;
    }
};

}  // namespace tarn
