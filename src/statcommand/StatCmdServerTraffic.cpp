#include "statcommand/StatCmdServerTraffic.h"

#include <cinttypes>
#include <cstdio>

#include "common/ByteBuffer.h"
#include "common/Logging.h"

TARN_CLASS_LOGGER(StatCmdServerTraffic)

namespace tarn {

uint32_t StatCmdServerTraffic::encoded_length() const {
    return kFixedLength + static_cast<uint32_t>(m_server_ip.size() + m_peerid.size());
}

bool StatCmdServerTraffic::encode(uint8_t* buffer, uint32_t& length) const {
    if (!valid_text(m_server_ip, "invalid server ip length: ") ||
        !valid_text(m_peerid, "invalid peerid length: "))
        return false;
    ByteBuffer out;
    if (!begin_encode(buffer, length, out))
        return false;
    const bool ok = out.write_string(m_server_ip) && out.write_string(m_peerid) &&
                    out.write_u32(m_stat_time) && out.write_u32(m_time_span) &&
                    out.write_u32(m_cur_user_count) && out.write_u32(m_max_user_count) &&
                    out.write_u32(m_file_num1) && out.write_u32(m_file_num2) &&
                    out.write_u64(m_uploaded_bytes);
    if (!ok)
        return false;
    length = static_cast<uint32_t>(out.position());
    return true;
}

bool StatCmdServerTraffic::decode(const uint8_t* body, uint32_t length) {
    ByteBuffer in(body, static_cast<int32_t>(length));
    if (!read_text(in, m_server_ip, "invalid server ip length: ") ||
        !read_text(in, m_peerid, "invalid peerid length: "))
        return false;
    const bool ok = in.read_u32(m_stat_time) && in.read_u32(m_time_span) &&
                    in.read_u32(m_cur_user_count) && in.read_u32(m_max_user_count) &&
                    in.read_u32(m_file_num1) && in.read_u32(m_file_num2) &&
                    in.read_u64(m_uploaded_bytes);
    if (!ok) {
        LOG4CPLUS_WARN(logger(), "SERVERTRAFFIC body of " << length << " bytes is truncated");
        return false;
    }
    return true;
}

std::string StatCmdServerTraffic::describe() const {
    char text[512];
    std::snprintf(text, sizeof text,
                  "[SERVERTRAFFIC, m_server_ip=%s, m_peerid=%s, m_stat_time=%s, m_time_span=%d, "
                  "m_cur_user_count=%d, m_max_user_count=%d, m_uploaded_bytes=%" PRIu64 "]",
                  m_server_ip.c_str(), m_peerid.c_str(), format_time(m_stat_time).c_str(),
                  static_cast<int32_t>(m_time_span), static_cast<int32_t>(m_cur_user_count),
                  static_cast<int32_t>(m_max_user_count), m_uploaded_bytes);
    return text;
}

}  // namespace tarn
