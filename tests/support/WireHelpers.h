#pragma once
// Helpers for the protocol tests: literal byte vectors, a little-endian body builder and (through
// LogCapture) a recorder of the log messages a decode produces.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/LogCapture.h"

namespace tarn::test {

using Bytes = std::vector<uint8_t>;

// "36 00 00 00 2B" -> bytes; spaces are ignored. Text in single quotes is taken as its bytes:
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

// Appends fields in wire order, little-endian, so that a body reads like its layout.
class Wire {
public:
    Wire& u8(uint8_t v) { return put(v, 1); }
    Wire& u16(uint16_t v) { return put(v, 2); }
    Wire& u32(uint32_t v) { return put(v, 4); }
    Wire& u64(uint64_t v) { return put(v, 8); }
    Wire& text(const std::string& s) {
        m_bytes.insert(m_bytes.end(), s.begin(), s.end());
        return *this;
    }
    // u32 length and the text.
    Wire& str(const std::string& s) { return u32(static_cast<uint32_t>(s.size())).text(s); }
    // An identifier field with the given length word and that many copies of `v`.
    Wire& id(uint8_t v, uint32_t length = 20) { return u32(length).fill(length, v); }
    Wire& fill(size_t n, uint8_t v) {
        m_bytes.insert(m_bytes.end(), n, v);
        return *this;
    }
    Wire& bytes(const Bytes& b) {
        m_bytes.insert(m_bytes.end(), b.begin(), b.end());
        return *this;
    }
    const Bytes& bytes() const { return m_bytes; }
    size_t size() const { return m_bytes.size(); }

private:
    Wire& put(uint64_t v, int width) {
        for (int i = 0; i < width; ++i)
            m_bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Bytes m_bytes;
};

}  // namespace tarn::test
