#pragma once
// Literal byte vectors for the monitor protocol tests.
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace tarn::test {

using Bytes = std::vector<uint8_t>;

// "0A 00 00 00" -> bytes; spaces are ignored. Text in single quotes is taken as its bytes:
// "0F000000 '/data/a;/data/b'".
inline Bytes from_hex(const std::string& text) {
    Bytes out;
    int high = -1;
    bool quoted = false;
    for (char c : text) {
        if (c == '\'') {
            quoted = !quoted;
        } else if (quoted) {
            out.push_back(static_cast<uint8_t>(c));
        } else if (!std::isspace(static_cast<unsigned char>(c))) {
            const int v = std::isdigit(static_cast<unsigned char>(c))
                              ? c - '0'
                              : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
            if (high < 0) {
                high = v;
            } else {
                out.push_back(static_cast<uint8_t>(high << 4 | v));
                high = -1;
            }
        }
    }
    return out;
}

}  // namespace tarn::test
