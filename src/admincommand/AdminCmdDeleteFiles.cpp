/*
 * Decodes and encodes DELFILES bodies: a u16 delete source, a u32 entry count, then each entry
 * behind its own u32 length word. decode cuts each entry into a record buffer of that length and
 * reads the entry's fields from it, so they cannot run into the next entry. It rejects a zero
 * count or a path that would not fit the receiver's record. encode refuses the same two cases
 * before writing anything, and encoded_length sums the same per-entry sizes that encode writes.
 */
#include "admincommand/AdminCmdDeleteFiles.h"

#include <algorithm>
#include <sstream>

#include "admincommand/AdminFields.h"
#include "common/Logging.h"

TARN_CLASS_LOGGER(AdminCmdDeleteFiles)

namespace tarn {

bool AdminCmdDeleteFiles::decode(const uint8_t* body, uint32_t length) {
    ByteBuffer in(body, static_cast<int32_t>(length));
    // Cleared first so a second decode on the same object does not append to earlier entries;
    // after a failure the list holds the entries read before the failing one.
    m_files.clear();
    uint32_t files_num = 0;
    if (!read_admin_u16(in, m_del_source, "m_del_source", logger()) ||
        !read_admin_u32(in, files_num, "m_files_num", logger())) {
        return false;
    }
    if (files_num < 1) {
        LOG4CPLUS_WARN(logger(), "invalid file number: " << files_num);
        return false;
    }
    // Each entry takes at least its 4-byte length word, so a count of 1000000 with 40 bytes left
    // reserves room for only 10 entries.
    m_files.reserve(std::min<uint32_t>(files_num, static_cast<uint32_t>(in.remaining()) / 4));
    for (uint32_t i = 0; i < files_num; ++i) {
        uint32_t entry_length = 0;
        ByteBuffer record;
        if (!read_admin_u32(in, entry_length, "entry length", logger()))
            return false;
        LOG4CPLUS_DEBUG(logger(), "element #" << i << " struct length is " << entry_length);
        // Fields are read from the record only, so bytes after the path inside an entry are left
        // unread and the next entry starts at its own length word.
        if (!take_admin_record(in, entry_length, record)) {
            LOG4CPLUS_WARN(logger(), "element #" << i << " length " << entry_length
                                                 << " runs past the body (" << in.remaining()
                                                 << " bytes remain)");
            return false;
        }
        AdminDelFileEntry entry;
        if (read_admin_id(record, entry.cid, kCidMessages, logger()) != AdminIdRead::ok ||
            !read_admin_u64(record, entry.filesize, "element filesize", logger()) ||
            !read_admin_text(record, entry.filepath, "element filepath", logger())) {
            return false;
        }
        // The comparison is >= because the receiver's 512-byte record also holds the terminator: a
        // 511-byte path passes and a 512-byte one fails.
        if (entry.filepath.size() >= AdminDelFileEntry::kPathCapacity) {
            LOG4CPLUS_WARN(logger(), "element #" << i << " path of " << entry.filepath.size()
                                                 << " bytes is too long");
            return false;
        }
        m_files.push_back(std::move(entry));
    }
    return true;
}

uint32_t AdminCmdDeleteFiles::encoded_length() const {
    // Each entry adds its entry_length() plus the 4-byte word that precedes it; a 20-byte path
    // adds 4 + 36 + 20 = 60.
    uint32_t n = kAdminHeaderLength + 8;
    for (const AdminDelFileEntry& entry : m_files)
        n += 4 + entry.entry_length();
    return n;
}

bool AdminCmdDeleteFiles::encode(uint8_t* buffer, uint32_t& length) const {
    // Both checks run before begin_encode, so a refused command writes nothing into the buffer.
    if (m_files.empty()) {
        LOG4CPLUS_WARN(logger(), "invalid file number: 0");
        return false;
    }
    for (const AdminDelFileEntry& entry : m_files) {
        if (entry.filepath.size() >= AdminDelFileEntry::kPathCapacity) {
            LOG4CPLUS_WARN(logger(), "path too long for DELFILES: " << entry.filepath);
            return false;
        }
    }
    ByteBuffer out;
    if (!(begin_encode(buffer, length, out) && out.write_u16(m_del_source) &&
          out.write_u32(static_cast<uint32_t>(m_files.size())))) {
        return false;
    }
    for (const AdminDelFileEntry& entry : m_files) {
        // The length word comes from entry_length(), which counts exactly the CID, size and path
        // written after it; decode relies on this length to cut the record.
        if (!(out.write_u32(entry.entry_length()) && write_admin_id(out, entry.cid) &&
              out.write_u64(entry.filesize) && out.write_string(entry.filepath))) {
            return false;
        }
    }
    return finish_encode(out, length);
}

std::string AdminCmdDeleteFiles::describe() const {
    std::ostringstream s;
    // Only the count is logged, not the paths or CIDs.
    s << "[DELFILES, m_del_source=" << m_del_source << ", m_files_num=" << m_files.size() << "]";
    return s.str();
}

}  // namespace tarn
