/*
 * Builds report text in the fixed buffer of a CrashText using only byte loops, and writes it out
 * with the write system call. Every append stops silently at kCapacity, and write_to empties the
 * buffer so the same object can build the next line.
 */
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
        // Digits come out least significant first and are emitted in reverse: hex(0x1A, 4) gives
        // 001A, and a width below the digit count adds no padding.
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
    // Negating in unsigned arithmetic keeps INT64_MIN printable, since its magnitude does not fit
    // an int64_t.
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

CrashText& CrashText::utc_time(int64_t seconds) {
    const auto two = [this](int64_t value) {
        char digits[2] = {static_cast<char>('0' + value / 10), static_cast<char>('0' + value % 10)};
        add(digits, 2);
    };
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1
    // becomes day -1 at 86399 seconds, which is 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // The date of a day number in the Gregorian calendar, counted in eras of 400 years from
    // 0000-03-01, so that the leap day ends a year.
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t day_of_era = days - era * 146097;
    const int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const int64_t mp = (5 * day_of_year + 2) / 153;
    const int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    decimal(year).add("-");
    two(month);
    add("-");
    two(day);
    add(" ");
    two(rest / 3600);
    add(":");
    two(rest / 60 % 60);
    add(":");
    two(rest % 60);
    return add(" UTC");
}

bool CrashText::write_to(int fd) {
    size_t done = 0;
    while (done < m_size) {
        ssize_t n = ::write(fd, m_buffer + done, m_size - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A zero-byte write, or any error other than EINTR, gives up; the buffer is emptied either
        // way, and false marks the text as incomplete.
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    bool whole = done == m_size;
    m_size = 0;
    return whole;
}

}  // namespace tarn
