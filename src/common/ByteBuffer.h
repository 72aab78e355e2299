#pragma once
// Cursor over a caller-owned byte buffer: the codec of every wire format.
// Integers are little-endian unless the swap flag is set; strings are a u32 length and the bytes.
#include <cstdint>
#include <string>

namespace tarn {

class ByteBuffer {
public:
    ByteBuffer() = default;
    ByteBuffer(const void* data, int32_t length, bool swap = false) { init(data, length, swap); }

    // The buffer is not owned; a decoder passes a const buffer and only reads from it.
    void init(const void* data, int32_t length, bool swap = false);

    int32_t remaining() const { return m_length - m_position; }
    int32_t position() const { return m_position; }
    int32_t length() const { return m_length; }
    int32_t high_water() const { return m_high_water; }
    const uint8_t* data() const { return m_data; }
    const uint8_t* current() const { return m_data + m_position; }

    bool write_u8(uint8_t v);
    bool write_u16(uint16_t v);
    bool write_u32(uint32_t v);
    bool write_u64(uint64_t v);
    // Raw bytes without a length word.
    bool write_bytes(const void* bytes, int32_t n);
    // n = -1 takes the length of the zero-terminated text (0 for a null pointer).
    bool write_bytes_with_length(const void* bytes, int32_t n);
    bool write_string(const std::string& text);

    // Fixed-width reads never go past the end: a short read returns false (or 0 from the
    // value forms), leaves the position where it was and marks the cursor as overrun.
    bool read_u8(uint8_t& v);
    bool read_u16(uint16_t& v);
    bool read_u32(uint32_t& v);
    bool read_u64(uint64_t& v);
    uint8_t read_u8();
    uint16_t read_u16();
    uint32_t read_u32();
    uint64_t read_u64();
    bool read_bytes(void* dest, int32_t n);
    // A length word of 0 or larger than what remains gives an empty text; the word is consumed.
    std::string read_string();
    bool skip(int32_t n);

    // True once any read was refused for lack of bytes.
    bool overrun() const { return m_overrun; }

private:
    bool write_int(uint64_t v, int width);
    bool read_int(uint64_t& v, int width);
    void advance(int32_t n);

    uint8_t* m_data = nullptr;
    int32_t m_length = 0;
    int32_t m_position = 0;
    bool m_swap = false;
    int32_t m_high_water = 0;
    bool m_overrun = false;
};

}  // namespace tarn
