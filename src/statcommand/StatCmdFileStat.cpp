/*
 * Encodes and decodes the FILESTAT statistics record, and formats it for logs. encode() writes the
 * common record start through begin_record_encode and then the FILESTAT fields in fixed order.
 * decode() first runs decode_record and then reads the same fields back in the same order.
 * describe() prints both the common and the FILESTAT fields.
 */
#include "statcommand/StatCmdFileStat.h"

#include <cinttypes>
#include <cstdio>

#include "common/ByteBuffer.h"
#include "common/Logging.h"
#include "common/Text.h"

TARN_CLASS_LOGGER(StatCmdFileStat)

namespace tarn {

uint32_t StatCmdFileStat::encoded_length() const {
    // The fixed part plus whatever text_length() adds for variable text.
    return kFixedLength + text_length();
}

bool StatCmdFileStat::encode(uint8_t* buffer, uint32_t& length) const {
    ByteBuffer out;
    // A false from the common record start ends encoding before any FILESTAT field is written.
    if (!begin_record_encode(buffer, length, out))
        return false;
    // The CID goes out with its length first; decode() reads the fields in this same order and
    // expects that length back.
    const bool ok = out.write_u32(kCidLength) && out.write_bytes(m_cid.data(), kCidLength) &&
                    out.write_u64(m_filesize) && out.write_u64(m_uploaded_bytes) &&
                    out.write_u32(m_down_file_num) && out.write_u32(m_max_speed_kb) &&
                    out.write_u32(m_min_speed_kb) && out.write_u64(m_total_speed_kb) &&
                    out.write_u32(m_speed_session_num) && out.write_u16(m_is_get_downloadtimes);
    if (!ok)
        return false;
    // On success `length` becomes the number of bytes written.
    length = static_cast<uint32_t>(out.position());
    return true;
}

bool StatCmdFileStat::decode(const uint8_t* body, uint32_t length) {
    ByteBuffer in(body, static_cast<int32_t>(length));
    if (!decode_record(in, length, logger()))
        return false;
    uint32_t cid_length = 0;
    if (!in.read_u32(cid_length)) {
        LOG4CPLUS_WARN(logger(), "FILESTAT body of " << length << " bytes is truncated");
        return false;
    }
    // Any CID length other than kCidLength rejects the record before the CID bytes are read.
    if (cid_length != kCidLength) {
        LOG4CPLUS_WARN(logger(), "invalid CID length: " << cid_length);
        return false;
    }
    const bool ok = in.read_bytes(m_cid.data(), kCidLength) && in.read_u64(m_filesize) &&
                    in.read_u64(m_uploaded_bytes) && in.read_u32(m_down_file_num) &&
                    in.read_u32(m_max_speed_kb) && in.read_u32(m_min_speed_kb) &&
                    in.read_u64(m_total_speed_kb) && in.read_u32(m_speed_session_num) &&
                    in.read_u16(m_is_get_downloadtimes);
    if (!ok) {
        LOG4CPLUS_WARN(logger(), "FILESTAT body of " << length << " bytes is truncated");
        return false;
    }
    return true;
}

std::string StatCmdFileStat::describe() const {
    char text[768];
    // snprintf cuts the text short if it would not fit in the 768-byte buffer.
    std::snprintf(
        text, sizeof text,
        "[FILESTAT, m_server_ip=%s, m_peerid=%s, m_stat_time=%s, m_time_span=%d, m_cid=%s, "
        "m_filesize=%" PRIu64 ", m_uploaded_bytes=%" PRIu64
        ", m_down_file_num=%d, m_max_speed_kb=%d, m_min_speed_kb=%d, m_total_speed_kb=%" PRIu64
        ", m_speed_session_num=%d, m_is_get_downloadtimes=%d]",
        m_server_ip.c_str(), m_peerid.c_str(), format_time(m_stat_time).c_str(),
        static_cast<int32_t>(m_time_span), hex_encode(m_cid.data(), kCidLength).c_str(), m_filesize,
        m_uploaded_bytes, static_cast<int32_t>(m_down_file_num),
        static_cast<int32_t>(m_max_speed_kb), static_cast<int32_t>(m_min_speed_kb),
        m_total_speed_kb, static_cast<int32_t>(m_speed_session_num),
        static_cast<int>(m_is_get_downloadtimes));
    return text;
}

}  // namespace tarn
