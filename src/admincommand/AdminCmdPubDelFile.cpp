/*
 * Reads and writes the withdraw body in a fixed order: GCID, CID, size, path. decode stops at the
 * first field that fails and leaves the fields before it as read. encoded_length counts the same
 * fields that encode writes.
 */
#include "admincommand/AdminCmdPubDelFile.h"

#include <sstream>

#include "admincommand/AdminFields.h"
#include "common/Logging.h"

TARN_CLASS_LOGGER(AdminCmdPubDelFile)

namespace tarn {

bool AdminCmdPubDelFile::decode(const uint8_t* body, uint32_t length) {
    ByteBuffer in(body, static_cast<int32_t>(length));
    // All four fields are required; any bytes after the path are left unread.
    return read_admin_id(in, m_gcid, kGcidMessages, logger()) == AdminIdRead::ok &&
           read_admin_id(in, m_cid, kCidMessages, logger()) == AdminIdRead::ok &&
           read_admin_u64(in, m_filesize, "filesize", logger()) &&
           read_admin_text(in, m_filepath, "filepath", logger());
}

uint32_t AdminCmdPubDelFile::encoded_length() const {
    return kAdminHeaderLength + 2 + 2 * kAdminIdFieldLength + 8 + admin_text_size(m_filepath);
}

bool AdminCmdPubDelFile::encode(uint8_t* buffer, uint32_t& length) const {
    ByteBuffer out;
    return begin_encode(buffer, length, out) && write_admin_id(out, m_gcid) &&
           write_admin_id(out, m_cid) && out.write_u64(m_filesize) &&
           out.write_string(m_filepath) && finish_encode(out, length);
}

std::string AdminCmdPubDelFile::describe() const {
    std::ostringstream s;
    s << "[AdminCmdPubDelFile, m_gcid=" << admin_id_hex(m_gcid) << ", m_cid=" << admin_id_hex(m_cid)
      << ", filesize=" << m_filesize << ", filepath=" << m_filepath << "]";
    return s.str();
}

}  // namespace tarn
