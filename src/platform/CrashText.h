#pragma once
// A line of report text built in a fixed buffer, without allocating and without stdio, so that
// it can be used inside a signal handler of a crashed process. Text past the capacity is
// dropped.
#include <cstddef>
#include <cstdint>

namespace tarn {

class CrashText {
public:
    static constexpr size_t kCapacity = 512;

    CrashText& add(const char* text);
    CrashText& add(const char* text, size_t length);
    // Upper-case hexadecimal, zero-padded to `width` digits.
    CrashText& hex(uint64_t value, int width);
    CrashText& decimal(int64_t value);
    // "YYYY-MM-DD HH:MM:SS UTC"; computed, since the time functions of the C library are not
    // safe in a signal handler.
    CrashText& utc_time(int64_t seconds_since_1970);

    const char* data() const { return m_buffer; }
    size_t size() const { return m_size; }
    // Writes the text to `fd` whole (retrying short writes) and empties the buffer.
    bool write_to(int fd);

private:
    char m_buffer[kCapacity];
    size_t m_size = 0;
};

}  // namespace tarn
