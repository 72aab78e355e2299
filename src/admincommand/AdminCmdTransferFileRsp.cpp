/*
 * Reads and writes the transfer-outcome response, whose body after the type id is one u32 status.
 * decode refuses a status above kMaxStatus, and encode leaves the header and the byte-count check
 * to the base class helpers.
 */
#include "admincommand/AdminCmdTransferFileRsp.h"

#include "admincommand/AdminFields.h"
#include "common/Logging.h"

TARN_CLASS_LOGGER(AdminCmdTransferFileRsp)

namespace tarn {

bool AdminCmdTransferFileRsp::decode(const uint8_t* body, uint32_t length) {
    ByteBuffer in(body, static_cast<int32_t>(length));
    if (!read_admin_u32(in, m_status, "m_status", logger()))
        return false;
    // A status of 3 is logged here and the factory then returns null for the whole command.
    if (m_status > kMaxStatus) {
        LOG4CPLUS_WARN(logger(), "invalid m_status : " << m_status);
        return false;
    }
    return true;
}

bool AdminCmdTransferFileRsp::encode(uint8_t* buffer, uint32_t& length) const {
    // Writes 22 bytes: 16 of header, 2 of type id and 4 of status, matching encoded_length().
    ByteBuffer out;
    return begin_encode(buffer, length, out) && out.write_u32(m_status) &&
           finish_encode(out, length);
}

std::string AdminCmdTransferFileRsp::describe() const {
    return "[AdminCmdTransferFileRsp: m_status=" + std::to_string(m_status) + "]";
}

}  // namespace tarn
