/*
 * Common wire helpers for statistics commands: writing the 16-byte header and the type id, reading
 * and checking length-prefixed texts, and formatting times for logs. Subclasses call begin_encode
 * before writing their own fields and use read_text and valid_text for their text fields, so the
 * 1..23 text rule is applied the same way when sending and when receiving.
 */
#include "statcommand/StatCommand.h"

#include <cstdio>
#include <ctime>

#include "common/ByteBuffer.h"
#include "common/Logging.h"

TARN_CLASS_LOGGER(StatCommand)

namespace tarn {

// The wall-clock stamp stands only until the factory copies the header's time over it.
StatCommand::StatCommand() : m_time(static_cast<uint32_t>(::time(nullptr))) {}

bool StatCommand::begin_encode(uint8_t* buffer, uint32_t length, ByteBuffer& out) const {
    // The capacity is compared with the full encoded length, so a short buffer is refused before
    // any byte is written.
    const uint32_t total = encoded_length();
    if (buffer == nullptr || length < kHeaderLength || length < total) {
        LOG4CPLUS_WARN(logger(), "buffer of " << length << " bytes can not hold stat command "
                                              << name() << " of " << total << " bytes");
        return false;
    }
    // The writer is bound to `total` bytes, not to the caller's whole capacity.
    out.init(buffer, static_cast<int32_t>(total));
    // The length word is total minus the 16-byte header, so it counts the type id; an 82-byte
    // traffic record announces 66.
    return out.write_u32(m_version) && out.write_u32(kMagic) && out.write_u32(m_time) &&
           out.write_u32(total - kHeaderLength) && out.write_u16(type_id());
}

bool StatCommand::read_text(ByteBuffer& in, std::string& text, const char* what) {
    uint32_t length = 0;
    if (!in.read_u32(length)) {
        LOG4CPLUS_WARN(logger(), what << "missing");
        return false;
    }
    // Zero and anything above 23 are refused, matching the 24-byte fields that include the
    // terminator.
    if (length < 1 || length > kMaxTextLength) {
        LOG4CPLUS_WARN(logger(), what << length);
        return false;
    }
    // The length is checked against the remaining bytes before any byte of the text is looked at.
    if (length > static_cast<uint32_t>(in.remaining())) {
        LOG4CPLUS_WARN(logger(),
                       what << length << ", but only " << in.remaining() << " bytes remain");
        return false;
    }
    // The sender copies into a zero-terminated field, so the text ends at the first zero.
    const char* p = reinterpret_cast<const char*>(in.current());
    // Example: length 5 over "ab\0xx" yields "ab" but still skips all 5 bytes, so the next field
    // stays aligned.
    size_t n = 0;
    while (n < length && p[n] != '\0')
        ++n;
    text.assign(p, n);
    return in.skip(static_cast<int32_t>(length));
}

bool StatCommand::valid_text(const std::string& text, const char* what) {
    if (!text.empty() && text.size() <= kMaxTextLength)
        return true;
    LOG4CPLUS_WARN(logger(), what << text.size());
    return false;
}

std::string StatCommand::format_time(uint32_t seconds) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm;
    // If local time cannot be computed, the time is shown as plain decimal seconds.
    if (localtime_r(&t, &tm) == nullptr)
        return std::to_string(seconds);
    char text[64];
    std::snprintf(text, sizeof text, "%04d%02d%02d %02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

}  // namespace tarn
