/*
 * Reads and writes the seed list: a u32 count, then each entry behind its own length word, holding
 * GCID, CID and size. decode skips an entry whose GCID or CID has a bad length instead of failing,
 * so the list may end up shorter than the count; a read that runs short still fails the whole
 * decode. encode writes every entry with the fixed kLength, so entries that arrived with a longer
 * length are re-encoded at that fixed size.
 */
#include "admincommand/AdminCmdSendSeedFileList.h"

#include <algorithm>

#include "admincommand/AdminFields.h"
#include "common/Logging.h"

TARN_CLASS_LOGGER(AdminCmdSendSeedFileList)

namespace tarn {

bool AdminCmdSendSeedFileList::decode(const uint8_t* body, uint32_t length) {
    ByteBuffer in(body, static_cast<int32_t>(length));
    m_entries.clear();
    uint32_t count = 0;
    if (!read_admin_u32(in, count, "entry count", logger()))
        return false;
    // Each entry takes at least its 4-byte length word, so the reservation never exceeds what the
    // remaining body could hold.
    m_entries.reserve(std::min<uint32_t>(count, static_cast<uint32_t>(in.remaining()) / 4));
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t entry_length = 0;
        ByteBuffer record;
        if (!read_admin_u32(in, entry_length, "entry length", logger()))
            return false;
        if (!take_admin_record(in, entry_length, record)) {
            LOG4CPLUS_WARN(logger(), "entry #" << i << " length " << entry_length
                                               << " runs past the body (" << in.remaining()
                                               << " bytes remain)");
            return false;
        }
        AdminSeedListEntry entry;
        // There are three outcomes: short_read fails the whole decode, bad_length drops only this
        // entry, and ok goes on to the CID.
        const AdminIdRead gcid = read_admin_id(record, entry.gcid, kGcidMessages, logger());
        if (gcid == AdminIdRead::short_read)
            return false;
        // After a bad GCID length the CID is not read and the entry counts as bad_length. The
        // record was already cut from the body, so the next entry still starts at its own length
        // word.
        const AdminIdRead cid = gcid == AdminIdRead::ok
                                    ? read_admin_id(record, entry.cid, kCidMessages, logger())
                                    : AdminIdRead::bad_length;
        if (cid == AdminIdRead::short_read)
            return false;
        if (cid == AdminIdRead::bad_length)
            continue;
        if (!read_admin_u64(record, entry.filesize, "entry filesize", logger()))
            return false;
        // Only entries read without errors are kept; bytes after the size inside the record are
        // skipped.
        m_entries.push_back(entry);
    }
    return true;
}

uint32_t AdminCmdSendSeedFileList::encoded_length() const {
    // Every entry costs 4 + kLength, matching the fixed length word that encode writes before it.
    return kAdminHeaderLength + 6 +
           static_cast<uint32_t>(m_entries.size()) * (4 + AdminSeedListEntry::kLength);
}

bool AdminCmdSendSeedFileList::encode(uint8_t* buffer, uint32_t& length) const {
    ByteBuffer out;
    if (!(begin_encode(buffer, length, out) &&
          out.write_u32(static_cast<uint32_t>(m_entries.size())))) {
        return false;
    }
    for (const AdminSeedListEntry& entry : m_entries) {
        if (!(out.write_u32(AdminSeedListEntry::kLength) && write_admin_id(out, entry.gcid) &&
              write_admin_id(out, entry.cid) && out.write_u64(entry.filesize))) {
            return false;
        }
    }
    return finish_encode(out, length);
}

}  // namespace tarn
