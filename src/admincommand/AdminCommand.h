#pragma once
// Base of every command of the administration protocol. A command knows its name, type id,
// how to read the fields that follow the type id, and how to write its whole frame.
#include <cstdint>
#include <memory>
#include <string>

#include "admincommand/AdminProtocol.h"

namespace tarn {

class ByteBuffer;

class AdminCommand {
public:
    AdminCommand();
    virtual ~AdminCommand() = default;

    virtual std::string name() const = 0;
    virtual uint16_t type_id() const = 0;
    // Reads the fields after the type id; false, with the reason logged, on any violation.
    virtual bool decode(const uint8_t* body, uint32_t length) = 0;
    // Bytes that encode() writes, header included. The frame's body length is this minus 16.
    virtual uint32_t encoded_length() const = 0;
    // Writes the whole frame; fails without a usable result when the buffer is null or `length`
    // (its capacity) is below encoded_length(). On success `length` becomes the bytes written.
    virtual bool encode(uint8_t* buffer, uint32_t& length) const = 0;
    // One line for the logs.
    virtual std::string describe() const;
    virtual uint32_t magic() const { return kAdminMagic; }

    uint32_t version() const { return m_version; }
    uint32_t time() const { return m_time; }
    void set_time(uint32_t time) { m_time = time; }

protected:
    // Checks the caller's buffer, points `out` at exactly encoded_length() bytes of it and writes
    // the header and the type id.
    bool begin_encode(uint8_t* buffer, uint32_t length, ByteBuffer& out) const;
    // The encoders compute their length exactly: anything else would announce a body length that
    // differs from the bytes sent and desynchronise the receiver.
    bool finish_encode(const ByteBuffer& out, uint32_t& length) const;

    uint32_t m_version = kAdminProtocolVersion;
    uint32_t m_time = 0;
};

using AdminCommandPtr = std::unique_ptr<AdminCommand>;

}  // namespace tarn
