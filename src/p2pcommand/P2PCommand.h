#pragma once
// Base of every command of the peer protocol family (peer traffic, PING, REPORTRCLIST and the
// one-byte hub reply).
#include <cstdint>
#include <string>

#include "common/ByteBuffer.h"

namespace log4cplus {
class Logger;
}

namespace tarn {

// File data that follows a response on the wire; sent by the send path, not by encode().
struct SendFilePart {
    int handle = -1;  // file descriptor, -1 when none is attached
    uint64_t offset = 0;
    uint64_t count = 0;
};

class P2PCommand {
public:
    virtual ~P2PCommand() = default;

    virtual std::string name() const = 0;
    virtual uint8_t cmd_id() const = 0;
    // Stores the version; the p2p40 commands and REPORTRCLIST also keep the sequence.
    virtual void set_header(uint32_t version, uint32_t sequence);
    // Parses what follows the name (p2p40) or the id byte (p2p50); false on any violation.
    virtual bool decode_parameters(const uint8_t* buffer, uint32_t length) = 0;
    // Bytes that encode() writes, framing included.
    virtual uint32_t encoded_length() const = 0;
    // Writes the whole command; fails without writing when the buffer is null or `length` (its
    // capacity) is below encoded_length(). On success `length` becomes the bytes written.
    virtual bool encode(uint8_t* buffer, uint32_t& length) const = 0;
    // True, with the part filled, for responses that carry file data (valid handle, count > 0).
    virtual bool get_sendfile_part(SendFilePart& part) const;
    virtual std::string to_string() const;

    uint32_t version() const { return m_version; }
    bool tmp_protocol() const { return m_tmp_protocol != 0; }
    void set_tmp_protocol(bool on) { m_tmp_protocol = on ? 1 : 0; }

protected:
    // Bytes of framing in front of the parameters of a p2p50 command, the id byte included.
    uint32_t p2p50_framing_length() const;
    // Writes the p2p50 header and id byte, or the tmp protocol header, for a command whose
    // encoding is `total` bytes and which is followed by `trailing_data` bytes of file data.
    bool write_p2p50_framing(ByteBuffer& out, uint32_t version, uint32_t total,
                             uint32_t trailing_data) const;
    // The opening and close every encoder shares: fails without writing when the buffer is null
    // or `length` is below encoded_length(); otherwise `write(out, total)` fills a cursor of
    // exactly encoded_length() (`total`) bytes, and when it succeeds `length` becomes the bytes
    // written.
    template <typename Write>
    bool encode_with(uint8_t* buffer, uint32_t& length, Write write) const {
        if (buffer == nullptr || length < encoded_length())
            return false;
        const uint32_t total = encoded_length();
        ByteBuffer out(buffer, static_cast<int32_t>(total));
        if (!write(out, total))
            return false;
        length = static_cast<uint32_t>(out.position());
        return true;
    }
    // The opening of every decoder that reads its parameters through a cursor: points `in` at
    // them, or, for a missing buffer or one too long for a cursor, fails as an underflow of
    // `first_field`. Failures go to the logger of the command's own class.
    static bool open_parameters(const log4cplus::Logger& logger, const uint8_t* buffer,
                                uint32_t length, const char* first_field, ByteBuffer& in);
    // Logs "buffer underflow: " and the field, and fails.
    static bool underflow(const log4cplus::Logger& logger, const char* field);
    // Logs and fails for a direction this command does not support.
    bool unsupported_decode() const;
    bool unsupported_encode() const;
    uint32_t unsupported_encoded_length() const;

    uint8_t m_tmp_protocol = 0;
    uint32_t m_version = 0;
};

// Deleter for command pointers handed out by the factory: shared instances are never deleted.
struct P2PCommandReleaser {
    void operator()(P2PCommand* command) const;
};

}  // namespace tarn
