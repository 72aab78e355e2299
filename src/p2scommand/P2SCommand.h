#pragma once
// Base of the commands exchanged with the hub servers. A command writes its whole message,
// header included; the factory encrypts the body and sends it.
#include <cstdint>
#include <ostream>
#include <string>

namespace log4cplus {
class Logger;
}

namespace tarn {

class ByteBuffer;

class P2SCommand {
public:
    static constexpr int32_t kDefaultVersion = 41;
    static constexpr uint32_t kIdLength = 20;  // CID, GCID and BCID

    explicit P2SCommand(int32_t version = kDefaultVersion, uint32_t sequence = 0);
    virtual ~P2SCommand() = default;

    // The name travels on the wire for name-identified commands and appears in every log line.
    virtual std::string cmd_name() const = 0;
    virtual int cmd_typeid() const = 0;
    // Parses the parameters that follow the name or the type id; false on any violation, with
    // nothing read beyond `length`.
    virtual bool decode_parameters(const uint8_t* bytes, uint32_t length) = 0;
    // Bytes that encode() writes, header included.
    virtual uint32_t encoded_length() const = 0;
    // Writes the whole command into `buffer`, whose capacity `length` holds on entry; on success
    // `length` becomes the bytes written. The header's body length is the plaintext one; the
    // sender replaces it after encryption.
    virtual bool encode(uint8_t* buffer, uint32_t& length) const = 0;

    // "[NAME, m_version=.., m_sequence=.., field=value, ]": the command in one log line.
    std::string describe() const;

    int32_t version() const { return m_version; }
    uint32_t sequence() const { return m_sequence; }
    void set_version(int32_t version) { m_version = version; }
    void set_sequence(uint32_t sequence) { m_sequence = sequence; }

    // The process-wide sequence counter shared by every sender of hub traffic (the peer-list
    // report and the tracker datagrams take their numbers here too). Atomic: several workers
    // send at once.
    static uint32_t next_sequence();

protected:
    // Appends "name=value, " for each field of the command.
    virtual void describe_fields(std::ostream& out) const;

    // The refusals shared by the family, logged through the calling class's own logger.
    bool decode_not_supported(const log4cplus::Logger& logger) const;
    // Null buffer or a capacity below encoded_length(): logged at error level, false.
    bool can_encode(const log4cplus::Logger& logger, const uint8_t* buffer,
                    uint32_t capacity) const;

    // Header with the plaintext body length (encoded_length() - 12).
    bool write_header(ByteBuffer& out) const;
    // u32 name length and the name.
    bool write_name(ByteBuffer& out) const;
    // u32 tag, u16 0, u16 type id.
    bool write_type(ByteBuffer& out, uint32_t tag) const;

    // A u32 length followed by that many bytes; false, without reading on, when the length
    // runs past what remains.
    static bool read_string(ByteBuffer& in, std::string& value);

    int32_t m_version;
    uint32_t m_sequence;
};

// Upper-case hex of a 20-byte identifier, for log lines.
std::string p2s_id_hex(const uint8_t* id);

}  // namespace tarn
