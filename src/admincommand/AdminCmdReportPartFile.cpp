/*
 * Reads and writes the ReportPartFile body: status byte, path, size, CID, GCID, ratio and a range
 * count, then that many block ranges back to back with no length words. decode bounds the count at
 * two levels: above kWarnBlockCount it logs a warning, and above kMaxBlockCount it fails. encode
 * writes the count from the list size, and encoded_length adds each range's encoded_size().
 */
#include "admincommand/AdminCmdReportPartFile.h"

#include <algorithm>
#include <sstream>

#include "admincommand/AdminFields.h"
#include "common/Logging.h"

TARN_CLASS_LOGGER(AdminCmdReportPartFile)

namespace tarn {

namespace {

// These messages are used in place of the shared kCidMessages and kGcidMessages for the two ID
// reads of this command.
constexpr AdminIdMessages kPartCidMessages{"error cid len: ", "read CID failed."};
constexpr AdminIdMessages kPartGcidMessages{"error gcid len: ", "read GCID failed."};

}  // namespace

bool AdminCmdReportPartFile::decode(const uint8_t* body, uint32_t length) {
    ByteBuffer in(body, static_cast<int32_t>(length));
    // Cleared so a zero count, or a failed decode, does not leave ranges from an earlier decode.
    m_ranges.clear();
    uint32_t block_num = 0;
    if (!read_admin_u8(in, m_stat, "m_stat", logger()) ||
        !read_admin_text(in, m_filepath, "m_filepath", logger()) ||
        !read_admin_u64(in, m_filesize, "m_filesize", logger()) ||
        read_admin_id(in, m_cid, kPartCidMessages, logger()) != AdminIdRead::ok ||
        read_admin_id(in, m_gcid, kPartGcidMessages, logger()) != AdminIdRead::ok ||
        !read_admin_u8(in, m_down_ratio, "m_down_ratio", logger()) ||
        !read_admin_u32(in, block_num, "m_block_num", logger())) {
        return false;
    }
    // A zero count is a valid report with no ranges. decode returns before reading any range, and
    // bytes after the count stay unread.
    if (block_num < 1) {
        LOG4CPLUS_INFO(logger(), "found " << block_num << " blocks in cmd 'ReportPartFile'!!");
        return true;
    }
    // For example, 5000 ranges log a warning and are still decoded, while 70000 fail.
    if (block_num > kWarnBlockCount) {
        LOG4CPLUS_WARN(logger(), "found " << block_num << " blocks in cmd 'ReportPartFile'!!");
        if (block_num > kMaxBlockCount)
            return false;
    }
    // Every range takes at least its flags byte.
    m_ranges.reserve(std::min<uint32_t>(block_num, static_cast<uint32_t>(in.remaining())));
    for (uint32_t i = 0; i < block_num; ++i) {
        BlockRange range;
        // Ranges have no length word, so each one must consume exactly its own bytes; the first
        // range the remaining bytes cannot hold fails the whole decode.
        if (!range.decode(in)) {
            LOG4CPLUS_WARN(logger(), "buffer underflow: block range " << i << " of " << block_num);
            return false;
        }
        m_ranges.push_back(range);
    }
    return true;
}

uint32_t AdminCmdReportPartFile::encoded_length() const {
    uint32_t n = kAdminHeaderLength + 2 + 1 + admin_text_size(m_filepath) + 8 +
                 2 * kAdminIdFieldLength + 1 + 4;
    for (const BlockRange& range : m_ranges)
        n += range.encoded_size();
    return n;
}

bool AdminCmdReportPartFile::encode(uint8_t* buffer, uint32_t& length) const {
    ByteBuffer out;
    if (!(begin_encode(buffer, length, out) && out.write_u8(m_stat) &&
          out.write_string(m_filepath) && out.write_u64(m_filesize) && write_admin_id(out, m_cid) &&
          write_admin_id(out, m_gcid) && out.write_u8(m_down_ratio) &&
          out.write_u32(static_cast<uint32_t>(m_ranges.size())))) {
        return false;
    }
    for (const BlockRange& range : m_ranges) {
        if (!range.encode(out))
            return false;
    }
    return finish_encode(out, length);
}

std::string AdminCmdReportPartFile::describe() const {
    std::ostringstream s;
    // The IDs and the ranges themselves are left out of the description; only the range count is
    // shown.
    s << "[AdminCmdReportPartFile, m_down_ratio=" << static_cast<int>(m_down_ratio)
      << ", m_block_num=" << m_ranges.size() << ", m_stat=" << static_cast<int>(m_stat)
      << ", m_filepath=" << m_filepath << ", m_filesize=" << m_filesize << "]";
    return s.str();
}

}  // namespace tarn
