#include "common/LineField.h"

namespace tarn {

namespace {

// The bytes an escape in a line field may stand for.
bool escaped_byte(unsigned char c) {
    return c < 0x20 || c == 0x7f || c == '\\' || c == '|';
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The byte of an escape "\xHH" at `at`, or -1 when there is none there (or it stands for a
// byte that is never escaped).
int escape_at(const std::string& s, size_t at) {
    if (at + 4 > s.size() || s[at] != '\\' || s[at + 1] != 'x')
        return -1;
    const int hi = hex_digit(s[at + 2]);
    const int lo = hex_digit(s[at + 3]);
    if (hi < 0 || lo < 0 || !escaped_byte(static_cast<unsigned char>(hi * 16 + lo)))
        return -1;
    return hi * 16 + lo;
}

}  // namespace

std::string escape_line_field(const std::string& s) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const bool escape =
            c < 0x20 || c == 0x7f || (c == '\\' && escape_at(s, i) >= 0) ||
            (c == '|' && i > 0 && s[i - 1] == '{' && i + 1 < s.size() && s[i + 1] == '}');
        if (!escape) {
            out += static_cast<char>(c);
            continue;
        }
        out += "\\x";
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::string unescape_line_field(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const int byte = escape_at(s, i);
        if (byte < 0) {
            out += s[i];
            continue;
        }
        out += static_cast<char>(byte);
        i += 3;
    }
    return out;
}

}  // namespace tarn
