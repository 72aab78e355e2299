/*
 * Shared handling of the opening fields that every server record carries after its type id: server
 * ip, peer id, stat time and time span, in that order. A record's encode calls
 * begin_record_encode, which checks both texts, then has begin_encode write the header and type
 * id, then writes the opening fields. A record's decode calls decode_record first and reads its
 * own fields from where that call leaves the buffer.
 */
#include "statcommand/StatCmdServerRecord.h"

#include <log4cplus/loggingmacros.h>

#include "common/ByteBuffer.h"

namespace tarn {

// Raw string sizes only; encoded_length adds this to kFixedLength, which already counts the u32
// length word written before each text.
uint32_t StatCmdServerRecord::text_length() const {
    return static_cast<uint32_t>(m_server_ip.size() + m_peerid.size());
}

bool StatCmdServerRecord::begin_record_encode(uint8_t* buffer, uint32_t length,
                                              ByteBuffer& out) const {
    // The texts are checked before begin_encode runs, so a refused text leaves the caller's buffer
    // unwritten.
    if (!valid_text(m_server_ip, "invalid server ip length: ") ||
        !valid_text(m_peerid, "invalid peerid length: "))
        return false;
    if (!begin_encode(buffer, length, out))
        return false;
    // Field order here must match decode_record's reads, or every later field shifts.
    return out.write_string(m_server_ip) && out.write_string(m_peerid) &&
           out.write_u32(m_stat_time) && out.write_u32(m_time_span);
}

bool StatCmdServerRecord::decode_record(ByteBuffer& in, uint32_t length, log4cplus::Logger& log) {
    if (!read_text(in, m_server_ip, "invalid server ip length: ") ||
        !read_text(in, m_peerid, "invalid peerid length: "))
        return false;
    // Only a short read of the two times is logged here, because read_text has already logged its
    // own reason.
    if (!in.read_u32(m_stat_time) || !in.read_u32(m_time_span)) {
        LOG4CPLUS_WARN(log, name() << " body of " << length << " bytes is truncated");
        return false;
    }
    return true;
}

}  // namespace tarn
