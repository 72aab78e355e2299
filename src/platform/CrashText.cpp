#include "platform/CrashText.h"

#include <errno.h>
#include <unistd.h>

namespace tarn {

CrashText& CrashText::add(const char* text) {
    while (text != nullptr && *text != '\0' && m_size < kCapacity)
        m_buffer[m_size++] = *text++;
    return *this;
}

CrashText& CrashText::add(const char* text, size_t length) {
    for (size_t i = 0; i < length && m_size < kCapacity; ++i)
        m_buffer[m_size++] = text[i];
    return *this;
}

CrashText& CrashText::hex(uint64_t value, int width) {
    char digits[16];
    int count = 0;
    do {
        digits[count++] = "0123456789ABCDEF"[value & 0xF];
        value >>= 4;
    } while (value != 0);
    for (int i = count; i < width; ++i)
        add("0", 1);
    while (count > 0)
        add(&digits[--count], 1);
    return *this;
}

CrashText& CrashText::decimal(int64_t value) {
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : value;
    if (value < 0)
        add("-", 1);
    char digits[20];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    while (count > 0)
        add(&digits[--count], 1);
    return *this;
}

bool CrashText::write_to(int fd) {
    size_t done = 0;
    while (done < m_size) {
        ssize_t n = ::write(fd, m_buffer + done, m_size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    bool whole = done == m_size;
    m_size = 0;
    return whole;
}

}  // namespace tarn
