#pragma once
// Helpers for the hub protocol tests: literal byte vectors, a little-endian builder that reads
// like the documented layouts, and a connected loopback TCP pair.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace tarn::test::hub {

using Bytes = std::vector<uint8_t>;

// "29 00 00 00" -> bytes; spaces are ignored.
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

// Appends fields in wire order, little-endian.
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

// A client socket connected to a server socket over 127.0.0.1; both closed on destruction.
class LoopbackPair {
public:
    LoopbackPair() {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
            ::listen(listener, 1) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
            client = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(client, reinterpret_cast<sockaddr*>(&addr), len) == 0)
                server = ::accept(listener, nullptr, nullptr);
        }
        if (listener >= 0)
            ::close(listener);
    }
    ~LoopbackPair() {
        if (client >= 0)
            ::close(client);
        if (server >= 0)
            ::close(server);
    }
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;

    bool ok() const { return client >= 0 && server >= 0; }
    // Writes raw bytes from the server end.
    bool serve(const Bytes& b) const {
        return ::send(server, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
    }
    void close_server() {
        ::close(server);
        server = -1;
    }

    int client = -1;
    int server = -1;
};

}  // namespace tarn::test::hub
