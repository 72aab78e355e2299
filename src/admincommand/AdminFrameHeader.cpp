/*
 * Reads the 16-byte admin frame header and validates it before any body is read. parse only copies
 * the four words at offsets 0, 4, 8 and 12; check then tests the version, the magic and the body
 * length, in that order.
 */
#include "admincommand/AdminFrameHeader.h"

#include "admincommand/AdminProtocol.h"
#include "common/LittleEndian.h"

namespace tarn {

bool AdminFrameHeader::parse(const void* bytes, uint32_t length) {
    if (bytes == nullptr || length < kAdminHeaderLength)
        return false;
    const auto* p = static_cast<const uint8_t*>(bytes);
    version = load_le32(p);
    magic = load_le32(p + 4);
    time = load_le32(p + 8);
    body_length = load_le32(p + 12);
    return true;
}

AdminFrameHeader::Check AdminFrameHeader::check(uint32_t max_body_length) const {
    if (version != kAdminProtocolVersion)
        return Check::bad_version;
    if (magic != kAdminMagic && magic != kAdminDelFilesMagic)
        return Check::bad_magic;
    // A body of 0 bytes is refused, as is one above the limit: with a limit of 49151, a body of
    // 49152 fails.
    if (body_length < 1 || body_length > max_body_length)
        return Check::bad_body_length;
    return Check::ok;
}

}  // namespace tarn
