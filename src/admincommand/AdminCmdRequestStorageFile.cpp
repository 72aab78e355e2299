/*
 * Reads and writes the storage request body: GCID, size, path and source port, all required and in
 * that order. encode writes the same fields decode reads. encoded_length counts them, with the
 * path at its encoded size.
 */
#include "admincommand/AdminCmdRequestStorageFile.h"

#include <sstream>

#include "admincommand/AdminFields.h"
#include "common/Logging.h"

TARN_CLASS_LOGGER(AdminCmdRequestStorageFile)

namespace tarn {

bool AdminCmdRequestStorageFile::decode(const uint8_t* body, uint32_t length) {
    ByteBuffer in(body, static_cast<int32_t>(length));
    // A body that stops anywhere before the end of the port fails; any bytes after the port are
    // left unread.
    return read_admin_id(in, m_gcid, kGcidMessages, logger()) == AdminIdRead::ok &&
           read_admin_u64(in, m_filesize, "filesize", logger()) &&
           read_admin_text(in, m_filepath, "filepath", logger()) &&
           read_admin_u32(in, m_src_port, "m_src_port", logger());
}

uint32_t AdminCmdRequestStorageFile::encoded_length() const {
    return kAdminHeaderLength + 2 + kAdminIdFieldLength + 8 + admin_text_size(m_filepath) + 4;
}

bool AdminCmdRequestStorageFile::encode(uint8_t* buffer, uint32_t& length) const {
    ByteBuffer out;
    return begin_encode(buffer, length, out) && write_admin_id(out, m_gcid) &&
           out.write_u64(m_filesize) && out.write_string(m_filepath) && out.write_u32(m_src_port) &&
           finish_encode(out, length);
}

std::string AdminCmdRequestStorageFile::describe() const {
    std::ostringstream s;
    // The port prints as a signed value.
    s << "[AdminCmdRequestStorageFile, m_gcid=" << admin_id_hex(m_gcid)
      << ", filesize=" << m_filesize << ", filepath=" << m_filepath
      << ", m_src_port=" << static_cast<int32_t>(m_src_port) << "]";
    return s.str();
}

}  // namespace tarn
