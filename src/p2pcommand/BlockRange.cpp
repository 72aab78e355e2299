/*
 * Encodes and decodes a position/length pair with a width per field. Encoding picks 4 or 8 bytes
 * for each value and packs both widths into one flags byte. Decoding reads that byte and rebuilds
 * each value little-endian from whatever widths it names.
 */
#include "p2pcommand/BlockRange.h"

#include "common/ByteBuffer.h"

namespace tarn {

namespace {

uint8_t width_of(uint64_t value) {
    return value < (1ULL << 32) ? 4 : 8;
}

bool write_value(ByteBuffer& out, uint64_t value, uint8_t width) {
    return width == 4 ? out.write_u32(static_cast<uint32_t>(value)) : out.write_u64(value);
}

// Byte i is shifted by 8*i bits. Bytes past the eighth are skipped because they would shift beyond
// 64 bits.
uint64_t assemble(const uint8_t* bytes, int32_t width) {
    uint64_t value = 0;
    for (int32_t i = 0; i < width && i < 8; ++i)
        value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return value;
}

}  // namespace

uint32_t BlockRange::encoded_size() const {
    return 1u + width_of(position) + width_of(length);
}

bool BlockRange::encode(ByteBuffer& out) const {
    const uint8_t pos_width = width_of(position);
    const uint8_t len_width = width_of(length);
    if (out.remaining() < static_cast<int32_t>(encoded_size()))
        return false;
    return out.write_u8(static_cast<uint8_t>(len_width << 4 | pos_width)) &&
           write_value(out, position, pos_width) && write_value(out, length, len_width);
}

bool BlockRange::decode(ByteBuffer& in) {
    if (in.remaining() < 1)
        return false;
    // The flags byte is only peeked here and is then read again with the fields. raw holds the
    // flags plus up to two 15-byte fields.
    const uint8_t flags = in.current()[0];
    const int32_t pos_width = flags & 0x0F;
    const int32_t len_width = flags >> 4;
    uint8_t raw[1 + 15 + 15];
    if (!in.read_bytes(raw, 1 + pos_width + len_width))
        return false;
    position = assemble(raw + 1, pos_width);
    length = assemble(raw + 1 + pos_width, len_width);
    return true;
}

}  // namespace tarn
