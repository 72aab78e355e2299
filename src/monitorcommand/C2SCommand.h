#pragma once
// Base of the commands of the loopback monitor protocol ("c2s", client to server).
//
// Every command travels as a u32 body length (little-endian, the bytes after the length word),
// then the body: a u16 type id and the command's fields.
#include <cstdint>
#include <memory>
#include <string>

namespace tarn {

class ByteBuffer;

class C2SCommand {
public:
    static constexpr uint32_t kHeaderLength = 4;
    static constexpr uint32_t kTypeIdLength = 2;
    // Largest body a session accepts; a header announcing more closes the connection.
    static constexpr uint32_t kMaxBodyLength = 4096;

    virtual ~C2SCommand() = default;

    virtual std::string name() const = 0;
    virtual uint16_t type_id() const = 0;
    // Parses the fields that follow the type id; false when they do not fit in `length` bytes.
    virtual bool decode(const uint8_t* body, uint32_t length) = 0;
    // Bytes encode() writes, the length word included.
    virtual uint32_t encoded_length() const = 0;
    // Writes the whole command. Fails without writing when the buffer is null or `length` (its
    // capacity) is below encoded_length(); on success `length` becomes the bytes written.
    virtual bool encode(uint8_t* buffer, uint32_t& length) const;
    // One-line text for the logs.
    virtual std::string describe() const = 0;

protected:
    // The fields after the type id.
    virtual bool encode_fields(ByteBuffer& out) const = 0;
    // A u32 length and that many bytes; false when the length runs past the end of the body.
    static bool read_text(ByteBuffer& in, std::string& text);
};

using C2SCommandPtr = std::unique_ptr<C2SCommand>;

}  // namespace tarn
