#pragma once
// Field readers and writers shared by the admin commands. The readers are strict: a length that
// runs past the body fails the decode instead of yielding an empty or partial value.
#include <log4cplus/logger.h>

#include <cstdint>
#include <string>

#include "common/ByteBuffer.h"

namespace tarn {

// Messages logged by read_admin_id: the bad length word (followed by its value) and the short
// read of the 20 bytes.
struct AdminIdMessages {
    const char* bad_length;
    const char* short_read;
};
constexpr AdminIdMessages kCidMessages{"invalid CID length: ", "read CID failed."};
constexpr AdminIdMessages kGcidMessages{"invalid GCID length: ", "read GCID failed."};

enum class AdminIdRead { ok, bad_length, short_read };

// A u32 length word that must be 20, then the 20 bytes.
AdminIdRead read_admin_id(ByteBuffer& in, uint8_t* id, const AdminIdMessages& messages,
                          log4cplus::Logger& logger);
bool write_admin_id(ByteBuffer& out, const uint8_t* id);

// A u32 length and that many bytes; `field` names it in the log line when it does not fit.
bool read_admin_text(ByteBuffer& in, std::string& text, const char* field,
                     log4cplus::Logger& logger);
// Fixed-width fields; `field` names the one that was cut short.
bool read_admin_u8(ByteBuffer& in, uint8_t& v, const char* field, log4cplus::Logger& logger);
bool read_admin_u16(ByteBuffer& in, uint16_t& v, const char* field, log4cplus::Logger& logger);
bool read_admin_u32(ByteBuffer& in, uint32_t& v, const char* field, log4cplus::Logger& logger);
bool read_admin_u64(ByteBuffer& in, uint64_t& v, const char* field, log4cplus::Logger& logger);

// Splits off a record of `n` bytes that carries its own length word: `record` covers exactly
// those bytes and `in` moves past them. False when they run past the body.
bool take_admin_record(ByteBuffer& in, uint32_t n, ByteBuffer& record);

// Bytes of a text field on the wire.
inline uint32_t admin_text_size(const std::string& text) {
    return 4 + static_cast<uint32_t>(text.size());
}

// Identifiers print as 40 upper-case hex digits.
std::string admin_id_hex(const uint8_t* id);

}  // namespace tarn
