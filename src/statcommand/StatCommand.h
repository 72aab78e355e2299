#pragma once
// Base of the commands sent to the statistics server: a 16-byte little-endian header (version,
// magic, time, body length) followed by a u16 type id and the command's fields.
#include <cstdint>
#include <string>

namespace tarn {

class ByteBuffer;

class StatCommand {
public:
    static constexpr uint32_t kVersion = 10;
    static constexpr uint32_t kMagic = 0x3B74D9A5u;
    static constexpr uint32_t kHeaderLength = 16;
    // Texts are kept in 24-byte fields on both sides, terminator included.
    static constexpr uint32_t kMaxTextLength = 23;

    // `time` is seconds since 1970; the application passes its cached clock, and a command
    // built without one (a decoder's) takes the wall clock until the header sets it.
    StatCommand();
    explicit StatCommand(uint32_t time) : m_time(time) {}
    virtual ~StatCommand() = default;

    // One-line description for logs.
    virtual std::string content() const { return describe(); }
    virtual uint16_t type_id() const = 0;
    virtual std::string name() const = 0;
    // Reads the fields after the type id; false, with the reason logged, on any violation.
    virtual bool decode(const uint8_t* body, uint32_t length) = 0;
    // Bytes that encode() writes, header included.
    virtual uint32_t encoded_length() const = 0;
    // Writes header and body. `length` holds the capacity on entry and the bytes written on
    // success. Refuses a missing or short buffer and texts the receiver would refuse.
    virtual bool encode(uint8_t* buffer, uint32_t& length) const = 0;
    // "[NAME, m_field=value, ...]"
    virtual std::string describe() const = 0;

    uint32_t version() const { return m_version; }
    uint32_t time() const { return m_time; }
    void set_time(uint32_t time) { m_time = time; }
    void set_version(uint32_t version) { m_version = version; }

protected:
    // Capacity test, header and type id; `out` is left positioned at the first field.
    bool begin_encode(uint8_t* buffer, uint32_t length, ByteBuffer& out) const;
    // Reads a u32 length and the text, refusing lengths outside 1..23 with "<what><value>".
    static bool read_text(ByteBuffer& in, std::string& text, const char* what);
    // True when the text fits the receiver's 1..23 range; logs with "<what><length>" otherwise.
    static bool valid_text(const std::string& text, const char* what);
    // "YYYYMMDD HH:MM:SS" in local time.
    static std::string format_time(uint32_t seconds);

    uint32_t m_version = kVersion;
    uint32_t m_time = 0;
};

}  // namespace tarn
