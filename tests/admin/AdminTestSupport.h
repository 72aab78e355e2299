#pragma once
// Helpers for the admin protocol tests: frames written as hex from the documented layouts, a
// capture of every admin logger, and a connected pair of loopback sockets.
#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/LogCapture.h"

namespace tarn::test {

using Bytes = std::vector<uint8_t>;

// "0A 00 00 00" -> bytes; spaces and line breaks are ignored.
inline Bytes from_hex(const std::string& text) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c)))
            continue;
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
    return out;
}

inline std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// An identifier field: length word 20, then twenty copies of one byte, as hex.
inline std::string id_field(const std::string& byte_hex) {
    return "14000000 " + repeat(byte_hex, 20) + " ";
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
    // A text field: length word, then the bytes.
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

// A whole frame around `body` (type id first): version, magic, time 0, body length.
inline Bytes frame_of(const Bytes& body, uint32_t magic = 0x4C27D9E5u, uint32_t version = 10) {
    return Wire()
        .u32(version)
        .u32(magic)
        .u32(0)
        .u32(static_cast<uint32_t>(body.size()))
        .bytes(body)
        .bytes();
}

// Captures (and keeps off the console) every logger of the admin codec.
class AdminLogs {
public:
    AdminLogs() {
        for (const char* name :
             {"AdminCommand", "AdminCommandFactory", "AdminCommandIo", "AdminCmdQueryFileList",
              "AdminCmdQueryListResp", "AdminCmdModifyFileStatus", "AdminResultCommand",
              "AdminCmdDeleteFiles", "AdminCmdReportPartFile", "AdminCmdRequestStorageFile",
              "AdminCmdSendStorageFile", "AdminCmdSendSeedFileList", "AdminCmdPubDelFile",
              "AdminCmdStorageDelFile", "AdminCmdTransferFileRsp"}) {
            m_captures.emplace_back(new LogCapture(name));
        }
    }
    bool contains(const std::string& fragment) const {
        for (const auto& c : m_captures) {
            if (c->contains(fragment))
                return true;
        }
        return false;
    }
    std::string all() const {
        std::string out;
        for (const auto& c : m_captures) {
            for (const auto& line : c->lines())
                out += line.text + "\n";
        }
        return out;
    }

private:
    std::vector<std::unique_ptr<LogCapture>> m_captures;
};

// Two ends of one TCP connection over 127.0.0.1 (kernel-chosen port); both closed on
// destruction unless released.
class LoopbackPair {
public:
    LoopbackPair();
    ~LoopbackPair();
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;

    int client() const { return m_client; }
    int server() const { return m_server; }
    void close_server();

private:
    int m_client = -1;
    int m_server = -1;
};

}  // namespace tarn::test
