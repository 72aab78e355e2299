/*
 * Implements the cursor's reads and writes. Each fixed-width integer goes through write_int or
 * read_int, which check the remaining bytes first and put byte i at index i, or at width-1-i when
 * swapped. advance() moves the position after a successful read or write, and skip() moves it
 * directly; both raise the high-water mark. A read that lacks bytes sets the overrun flag, while a
 * write that lacks room only returns false.
 */
#include "common/ByteBuffer.h"

#include <cstring>

namespace tarn {

void ByteBuffer::init(const void* data, int32_t length, bool swap) {
    // Decoders hand in const buffers; they never call the writers on them.
    m_data = static_cast<uint8_t*>(const_cast<void*>(data));
    // A null buffer or a negative length gives an empty cursor, so later reads fail and set
    // overrun instead of touching memory.
    m_length = data == nullptr || length < 0 ? 0 : length;
    m_position = 0;
    m_swap = swap;
    m_high_water = 0;
    m_overrun = false;
}

void ByteBuffer::advance(int32_t n) {
    m_position += n;
    if (m_position > m_high_water) m_high_water = m_position;
}

bool ByteBuffer::write_int(uint64_t v, int width) {
    if (remaining() < width) return false;
    uint8_t* p = m_data + m_position;
    for (int i = 0; i < width; ++i) {
        uint8_t b = static_cast<uint8_t>(v >> (8 * i));
        // Example: 0x0102 at width 2 stores 02 01, or 01 02 when swapped.
        p[m_swap ? width - 1 - i : i] = b;
    }
    advance(width);
    return true;
}

bool ByteBuffer::read_int(uint64_t& v, int width) {
    if (remaining() < width) {
        m_overrun = true;
        return false;
    }
    const uint8_t* p = m_data + m_position;
    v = 0;
    for (int i = 0; i < width; ++i) {
        uint64_t b = p[m_swap ? width - 1 - i : i];
        v |= b << (8 * i);
    }
    advance(width);
    return true;
}

bool ByteBuffer::write_u8(uint8_t v) { return write_int(v, 1); }
bool ByteBuffer::write_u16(uint16_t v) { return write_int(v, 2); }
bool ByteBuffer::write_u32(uint32_t v) { return write_int(v, 4); }
bool ByteBuffer::write_u64(uint64_t v) { return write_int(v, 8); }

bool ByteBuffer::write_bytes(const void* bytes, int32_t n) {
    if (n < 0 || remaining() < n) return false;
    if (n > 0) std::memcpy(m_data + m_position, bytes, static_cast<size_t>(n));
    advance(n);
    return true;
}

bool ByteBuffer::write_bytes_with_length(const void* bytes, int32_t n) {
    // The room check counts the 4-byte length word too, so a length is never written without its
    // bytes; with n = 5 the call needs 9 bytes left.
    if (n == -1) n = bytes == nullptr ? 0 : static_cast<int32_t>(std::strlen(static_cast<const char*>(bytes)));
    if (n < 0) return false;
    if (static_cast<int64_t>(remaining()) < static_cast<int64_t>(n) + 4) return false;
    write_u32(static_cast<uint32_t>(n));
    if (n > 0) {
        std::memcpy(m_data + m_position, bytes, static_cast<size_t>(n));
        advance(n);
    }
    return true;
}

bool ByteBuffer::write_string(const std::string& text) {
    // Sizes above INT32_MAX cannot pass through the int32_t parameter, so they are refused here.
    if (text.size() > 0x7fffffffu) return false;
    return write_bytes_with_length(text.data(), static_cast<int32_t>(text.size()));
}

bool ByteBuffer::read_u8(uint8_t& v) {
    uint64_t x;
    if (!read_int(x, 1)) return false;
    v = static_cast<uint8_t>(x);
    return true;
}
bool ByteBuffer::read_u16(uint16_t& v) {
    uint64_t x;
    if (!read_int(x, 2)) return false;
    v = static_cast<uint16_t>(x);
    return true;
}
bool ByteBuffer::read_u32(uint32_t& v) {
    uint64_t x;
    if (!read_int(x, 4)) return false;
    v = static_cast<uint32_t>(x);
    return true;
}
bool ByteBuffer::read_u64(uint64_t& v) { return read_int(v, 8); }

// The value forms return 0 both for a real zero and for a short read; overrun() tells the two
// apart.
uint8_t ByteBuffer::read_u8() {
    uint8_t v = 0;
    return read_u8(v) ? v : 0;
}
uint16_t ByteBuffer::read_u16() {
    uint16_t v = 0;
    return read_u16(v) ? v : 0;
}
uint32_t ByteBuffer::read_u32() {
    uint32_t v = 0;
    return read_u32(v) ? v : 0;
}
uint64_t ByteBuffer::read_u64() {
    uint64_t v = 0;
    return read_u64(v) ? v : 0;
}

bool ByteBuffer::read_bytes(void* dest, int32_t n) {
    if (n < 0 || remaining() < n) {
        m_overrun = true;
        return false;
    }
    if (n > 0) std::memcpy(dest, m_data + m_position, static_cast<size_t>(n));
    advance(n);
    return true;
}

std::string ByteBuffer::read_string() {
    uint32_t n = 0;
    if (!read_u32(n)) return std::string();
    // A zero or oversized length still leaves the four length bytes consumed, and the oversized
    // case does not set overrun.
    if (n == 0 || n > static_cast<uint32_t>(remaining())) return std::string();
    std::string text(reinterpret_cast<const char*>(m_data + m_position), n);
    advance(static_cast<int32_t>(n));
    return text;
}

bool ByteBuffer::skip(int32_t n) {
    int64_t target = static_cast<int64_t>(m_position) + n;
    // A target at or past m_length is refused; e.g. with length 10 and position 6, skip(4) fails
    // and the position stays 6.
    if (target < 0 || target >= m_length) return false;
    m_position = static_cast<int32_t>(target);
    if (m_position > m_high_water) m_high_water = m_position;
    return true;
}

}  // namespace tarn
