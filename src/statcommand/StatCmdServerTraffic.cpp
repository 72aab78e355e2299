/*
 * Encodes and decodes SERVERTRAFFIC on top of the server-record opening fields. After ip, peer id,
 * stat time and span come the current and peak user counts, the two file counters and the uploaded
 * byte total. encode and decode visit these fields in the same order, and kFixedLength counts
 * them, so all three must change together.
 */
#include "statcommand/StatCmdServerTraffic.h"

#include <cinttypes>
#include <cstdio>

#include "common/ByteBuffer.h"
#include "common/Logging.h"

TARN_CLASS_LOGGER(StatCmdServerTraffic)

namespace tarn {

uint32_t StatCmdServerTraffic::encoded_length() const {
    return kFixedLength + text_length();
}

bool StatCmdServerTraffic::encode(uint8_t* buffer, uint32_t& length) const {
    ByteBuffer out;
    if (!begin_record_encode(buffer, length, out))
        return false;
    const bool ok = out.write_u32(m_cur_user_count) && out.write_u32(m_max_user_count) &&
                    out.write_u32(m_file_num1) && out.write_u32(m_file_num2) &&
                    out.write_u64(m_uploaded_bytes);
    if (!ok)
        return false;
    // Reports the writer's position, which is the number of bytes actually written, back through
    // `length`.
    length = static_cast<uint32_t>(out.position());
    return true;
}

bool StatCmdServerTraffic::decode(const uint8_t* body, uint32_t length) {
    // The length is narrowed to int32; from the factory it is at most kMaxBodyLength.
    ByteBuffer in(body, static_cast<int32_t>(length));
    if (!decode_record(in, length, logger()))
        return false;
    const bool ok = in.read_u32(m_cur_user_count) && in.read_u32(m_max_user_count) &&
                    in.read_u32(m_file_num1) && in.read_u32(m_file_num2) &&
                    in.read_u64(m_uploaded_bytes);
    if (!ok) {
        // Reached only when the opening fields were read but one of this record's own fields was
        // short.
        LOG4CPLUS_WARN(logger(), "SERVERTRAFFIC body of " << length << " bytes is truncated");
        return false;
    }
    return true;
}

std::string StatCmdServerTraffic::describe() const {
    char text[512];
    // The description leaves out the two file counters and prints the u32 counts as signed values.
    std::snprintf(text, sizeof text,
                  "[SERVERTRAFFIC, m_server_ip=%s, m_peerid=%s, m_stat_time=%s, m_time_span=%d, "
                  "m_cur_user_count=%d, m_max_user_count=%d, m_uploaded_bytes=%" PRIu64 "]",
                  m_server_ip.c_str(), m_peerid.c_str(), format_time(m_stat_time).c_str(),
                  static_cast<int32_t>(m_time_span), static_cast<int32_t>(m_cur_user_count),
                  static_cast<int32_t>(m_max_user_count), m_uploaded_bytes);
    return text;
}

}  // namespace tarn
