/*
 * Implements the field helpers the command decoders and encoders share. Each reader logs the field
 * that failed and returns false, so a decoder can chain the readers with && and stop at the first
 * short or malformed field. An identifier field must carry a length word of exactly 20. A text
 * field's length is checked against the bytes left before any memory is allocated.
 */
#include "admincommand/AdminFields.h"

#include <log4cplus/loggingmacros.h>

#include "admincommand/AdminProtocol.h"
#include "common/Text.h"

namespace tarn {

namespace {

// Always false, so that `read || underflow(...)` logs only on failure and still yields false.
bool underflow(const char* field, log4cplus::Logger& logger) {
    LOG4CPLUS_WARN(logger, "buffer underflow: " << field);
    return false;
}

}  // namespace

AdminIdRead read_admin_id(ByteBuffer& in, uint8_t* id, const AdminIdMessages& messages,
                          log4cplus::Logger& logger) {
    uint32_t length = 0;
    if (!in.read_u32(length)) {
        LOG4CPLUS_WARN(logger, messages.short_read);
        return AdminIdRead::short_read;
    }
    // Any length but 20 is refused before the bytes are read; 19 and 21 both give bad_length.
    if (length != kAdminIdLength) {
        LOG4CPLUS_WARN(logger, messages.bad_length << length);
        return AdminIdRead::bad_length;
    }
    if (!in.read_bytes(id, static_cast<int32_t>(kAdminIdLength))) {
        LOG4CPLUS_WARN(logger, messages.short_read);
        return AdminIdRead::short_read;
    }
    return AdminIdRead::ok;
}

bool write_admin_id(ByteBuffer& out, const uint8_t* id) {
    return out.write_u32(kAdminIdLength) &&
           out.write_bytes(id, static_cast<int32_t>(kAdminIdLength));
}

bool read_admin_text(ByteBuffer& in, std::string& text, const char* field,
                     log4cplus::Logger& logger) {
    uint32_t length = 0;
    if (!in.read_u32(length))
        return underflow(field, logger);
    // Because this check comes first, a length word of 4000000000 in a 100-byte body fails without
    // resizing the string.
    if (length > static_cast<uint32_t>(in.remaining())) {
        LOG4CPLUS_WARN(logger, "length of " << field << " is " << length << " but only "
                                            << in.remaining() << " bytes remain");
        return false;
    }
    text.resize(length);
    return in.read_bytes(&text[0], static_cast<int32_t>(length));
}

bool read_admin_u8(ByteBuffer& in, uint8_t& v, const char* field, log4cplus::Logger& logger) {
    return in.read_u8(v) || underflow(field, logger);
}

bool read_admin_u16(ByteBuffer& in, uint16_t& v, const char* field, log4cplus::Logger& logger) {
    return in.read_u16(v) || underflow(field, logger);
}

bool read_admin_u32(ByteBuffer& in, uint32_t& v, const char* field, log4cplus::Logger& logger) {
    return in.read_u32(v) || underflow(field, logger);
}

bool read_admin_u64(ByteBuffer& in, uint64_t& v, const char* field, log4cplus::Logger& logger) {
    return in.read_u64(v) || underflow(field, logger);
}

bool take_admin_record(ByteBuffer& in, uint32_t n, ByteBuffer& record) {
    if (n > static_cast<uint32_t>(in.remaining()))
        return false;
    // n fits in int32 because it is no more than remaining().
    const int32_t size = static_cast<int32_t>(n);
    record.init(in.current(), size);
    // skip() will not move onto the end of the buffer, so the rest gets a cursor of its own.
    in.init(in.current() + size, in.remaining() - size);
    return true;
}

std::string admin_id_hex(const uint8_t* id) {
    return hex_encode(id, kAdminIdLength);
}

}  // namespace tarn
