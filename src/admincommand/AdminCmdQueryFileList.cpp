/*
 * Reads and writes the QUERYLIST body: the selector byte, CID, size and an optional path. encode
 * always writes the path, even when it is empty, so an encoded query always carries the path's
 * length word.
 */
#include "admincommand/AdminCmdQueryFileList.h"

#include <sstream>

#include "admincommand/AdminFields.h"
#include "common/Logging.h"

TARN_CLASS_LOGGER(AdminCmdQueryFileList)

namespace tarn {

bool AdminCmdQueryFileList::decode(const uint8_t* body, uint32_t length) {
    ByteBuffer in(body, static_cast<int32_t>(length));
    // Cleared so that a body without a path leaves the field empty instead of holding the path
    // from an earlier decode.
    m_filepath.clear();
    // The selector's range is not checked here; any byte value is accepted.
    if (!read_admin_u8(in, m_by_what, "m_by_what", logger()) ||
        read_admin_id(in, m_cid, kCidMessages, logger()) != AdminIdRead::ok ||
        !read_admin_u64(in, m_filesize, "filesize", logger())) {
        return false;
    }
    // A body with nothing after the size means no path, but a path that is only partly present
    // fails.
    return in.remaining() < 1 || read_admin_text(in, m_filepath, "filepath", logger());
}

uint32_t AdminCmdQueryFileList::encoded_length() const {
    return kAdminHeaderLength + 35 + admin_text_size(m_filepath);
}

bool AdminCmdQueryFileList::encode(uint8_t* buffer, uint32_t& length) const {
    ByteBuffer out;
    return begin_encode(buffer, length, out) && out.write_u8(m_by_what) &&
           write_admin_id(out, m_cid) && out.write_u64(m_filesize) &&
           out.write_string(m_filepath) && finish_encode(out, length);
}

std::string AdminCmdQueryFileList::describe() const {
    std::ostringstream s;
    s << "[QUERYLIST, m_by_what=" << static_cast<int>(m_by_what)
      << ", m_cid=" << admin_id_hex(m_cid) << ", filesize=" << m_filesize
      << ", filepath=" << m_filepath << "]";
    return s.str();
}

}  // namespace tarn
