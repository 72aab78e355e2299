/*
 * String helpers with no shared state: trimming, lenient hex decoding and uppercase hex encoding,
 * suffix tests with and without case, two ways of cutting a string into pieces, and a short size
 * text for byte counts. Each one builds a new string or vector, and the hex decoders check all of
 * their input before they write any output.
 */
#include "common/Text.h"

#include <strings.h>
#include <cstdio>

namespace tarn {

namespace {

// Lenient digit value: 0-9, then letters of either case as base-36 digits.
int digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n";
    const size_t b = s.find_first_not_of(ws);
    // A string of whitespace alone, or an empty one, gives "".
    if (b == std::string::npos)
        return std::string();
    // "  ab \n": b is 2, the last non-space is 3, so the length is 3 - 2 + 1 = 2, giving "ab".
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string size_string(uint64_t bytes) {
    char text[32];
    // The value is shifted down and cut, not rounded: 150000 bytes is below 104857600, so 150000
    // >> 10 gives "146K". Each bound is 100 of the next unit (102400 is 100K, 25 << 32 is 100G).
    if (bytes < 102400ULL) {
        std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(bytes));
    } else if (bytes < 104857600ULL) {
        std::snprintf(text, sizeof text, "%lluK", static_cast<unsigned long long>(bytes >> 10));
    } else if (bytes < (25ULL << 32)) {
        std::snprintf(text, sizeof text, "%lluM", static_cast<unsigned long long>(bytes >> 20));
    } else {
        std::snprintf(text, sizeof text, "%lluG", static_cast<unsigned long long>(bytes >> 30));
    }
    return text;
}

std::string hex_encode(const void* data, size_t len) {
    static const char digits[] = "0123456789ABCDEF";
    const auto* p = static_cast<const uint8_t*>(data);
    std::string out;
    out.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        // High nibble first, so byte 0x1F gives "1F".
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 0x0F]);
    }
    return out;
}

std::string hex_encode(const std::string& bytes) {
    return hex_encode(bytes.data(), bytes.size());
}

bool hex_decode(const std::string& hex, uint8_t* out, size_t out_size) {
    // An odd length, or a buffer shorter than hex.size() / 2 bytes, fails before anything is
    // written.
    if (hex.size() % 2 != 0 || out_size < hex.size() / 2)
        return false;
    // Every character is checked before the first write, so a bad character late in the input
    // leaves out untouched.
    for (char c : hex) {
        if (digit_value(c) < 0)
            return false;
    }
    for (size_t i = 0; i < hex.size(); i += 2) {
        // "1F" gives 1 * 16 + 15 = 31.
        out[i / 2] = static_cast<uint8_t>(digit_value(hex[i]) * 16 + digit_value(hex[i + 1]));
    }
    return true;
}

bool hex_decode(const std::string& hex, std::string& out) {
    // Sized for the decoded bytes; an odd length ("abc" gives 1) is refused by the inner call.
    std::string bytes(hex.size() / 2, '\0');
    if (!hex_decode(hex, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()))
        return false;
    // out changes only on success.
    out.swap(bytes);
    return true;
}

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool ends_with_nocase(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           strncasecmp(s.c_str() + (s.size() - suffix.size()), suffix.c_str(), suffix.size()) == 0;
}

std::vector<std::string> split(const std::string& s, const std::string& sep) {
    std::vector<std::string> pieces;
    if (sep.empty()) {
        if (!s.empty())
            pieces.push_back(s);
        return pieces;
    }
    size_t start = 0;
    // "a;;b;": pos 1 gives "a" (start 2), pos 2 gives "" (start 3), pos 4 gives "b" (start 5).
    for (size_t pos = s.find(sep); pos != std::string::npos; pos = s.find(sep, start)) {
        pieces.push_back(s.substr(start, pos - start));
        start = pos + sep.size();
    }
    // When start reaches the end, the trailing empty piece is dropped; an empty s gives no pieces.
    if (start < s.size())
        pieces.push_back(s.substr(start));
    return pieces;
}

std::vector<std::string> tokenize(const std::string& s, const std::string& delims) {
    std::vector<std::string> tokens;
    // Leading delimiters are skipped; a string made only of delimiters gives no tokens.
    size_t start = s.find_first_not_of(delims);
    while (start != std::string::npos) {
        size_t end = s.find_first_of(delims, start);
        // With no delimiter after the token, npos as the length takes the rest of the string.
        tokens.push_back(s.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos)
            break;
        // Runs of adjacent delimiters are skipped at once, so empty tokens never appear.
        start = s.find_first_not_of(delims, end);
    }
    return tokens;
}

}  // namespace tarn
