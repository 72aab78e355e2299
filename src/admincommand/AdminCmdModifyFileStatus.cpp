/*
 * Reads and writes the MODIFYSTATUS body. CID, size, start time and stop time are required;
 * priority with minimum speed, and then the type, are optional tails. encode writes every field,
 * so a body from an older client re-encodes in the full form with its missing fields as 0.
 */
#include "admincommand/AdminCmdModifyFileStatus.h"

#include <sstream>

#include "admincommand/AdminFields.h"
#include "common/Logging.h"

TARN_CLASS_LOGGER(AdminCmdModifyFileStatus)

namespace tarn {

bool AdminCmdModifyFileStatus::decode(const uint8_t* body, uint32_t length) {
    ByteBuffer in(body, static_cast<int32_t>(length));
    // Reset because a shorter body never reaches the reads of these fields, and values from an
    // earlier decode would otherwise survive.
    m_priority = 0;
    m_min_delivery_speed = 0;
    m_type = 0;
    if (read_admin_id(in, m_cid, kCidMessages, logger()) != AdminIdRead::ok ||
        !read_admin_u64(in, m_filesize, "filesize", logger()) ||
        !read_admin_u32(in, m_start_time, "m_start_time", logger()) ||
        !read_admin_u32(in, m_stop_time, "m_stop_time", logger())) {
        return false;
    }
    // A body that ends right after the stop time succeeds. One with any byte more must hold both
    // priority and speed, so a lone priority byte fails.
    if (in.remaining() < 1)
        return true;
    if (!read_admin_u8(in, m_priority, "m_priority", logger()) ||
        !read_admin_u32(in, m_min_delivery_speed, "m_min_delivery_speed", logger())) {
        return false;
    }
    // Kept as sent: the settings file records what the client asked for.
    if (m_priority > kMaxPriority)
        LOG4CPLUS_WARN(logger(), "!! Invalid dist file priority: " << static_cast<int>(m_priority));
    // The type byte is optional; any bytes after it are ignored.
    return in.remaining() < 1 || read_admin_u8(in, m_type, "m_type", logger());
}

bool AdminCmdModifyFileStatus::encode(uint8_t* buffer, uint32_t& length) const {
    ByteBuffer out;
    return begin_encode(buffer, length, out) && write_admin_id(out, m_cid) &&
           out.write_u64(m_filesize) && out.write_u32(m_start_time) && out.write_u32(m_stop_time) &&
           out.write_u8(m_priority) && out.write_u32(m_min_delivery_speed) &&
           out.write_u8(m_type) && finish_encode(out, length);
}

std::string AdminCmdModifyFileStatus::describe() const {
    std::ostringstream s;
    // Times and speed print as signed values, so a value above 2147483647 shows as negative.
    s << "[MODIFYSTATUS, m_cid=" << admin_id_hex(m_cid) << ", filesize=" << m_filesize
      << ", m_start_time=" << static_cast<int32_t>(m_start_time)
      << ", m_stop_time=" << static_cast<int32_t>(m_stop_time)
      << ", m_priority=" << static_cast<int>(m_priority)
      << ", m_min_delivery_speed=" << static_cast<int32_t>(m_min_delivery_speed)
      << ", m_type=" << static_cast<int>(m_type) << "]";
    return s.str();
}

}  // namespace tarn
