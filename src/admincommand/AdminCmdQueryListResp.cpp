/*
 * Reads and writes QUERYLIST_RESP: a u32 result, a u32 item count, then each item behind its own
 * length word. decode cuts every item into a record buffer and reads the known fields from it. An
 * item longer than those fields is accepted with its tail skipped, while a shorter one fails.
 * encode writes each item's length from item_length(), the same value that encoded_length adds up.
 */
#include "admincommand/AdminCmdQueryListResp.h"

#include <algorithm>
#include <sstream>

#include "admincommand/AdminFields.h"
#include "common/Logging.h"

TARN_CLASS_LOGGER(AdminCmdQueryListResp)

namespace tarn {

bool AdminCmdQueryListResp::decode(const uint8_t* body, uint32_t length) {
    ByteBuffer in(body, static_cast<int32_t>(length));
    // Cleared so a repeated decode does not append to the items of an earlier one.
    m_items.clear();
    uint32_t count = 0;
    if (!read_admin_u32(in, m_result, "result", logger()) ||
        !read_admin_u32(in, count, "item count", logger())) {
        return false;
    }
    // Every item takes at least its length word, so a hostile count cannot make this allocate
    // more than the body could describe.
    m_items.reserve(std::min<uint32_t>(count, static_cast<uint32_t>(in.remaining()) / 4));
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t item_length = 0;
        ByteBuffer record;
        if (!read_admin_u32(in, item_length, "item length", logger()))
            return false;
        // The item length must fit in what remains of the body, or the whole decode fails.
        if (!take_admin_record(in, item_length, record)) {
            LOG4CPLUS_WARN(logger(), "item #" << i << " length " << item_length
                                              << " runs past the body (" << in.remaining()
                                              << " bytes remain)");
            return false;
        }
        AdminQueryListItem item;
        // Reads only from the record: for a 100-byte item whose fields take 60 bytes, the last 40
        // stay unread and the next item begins right after the 100.
        if (read_admin_id(record, item.cid, kCidMessages, logger()) != AdminIdRead::ok ||
            !read_admin_u64(record, item.filesize, "item filesize", logger()) ||
            !read_admin_u8(record, item.status, "item status", logger()) ||
            !read_admin_u64(record, item.uploaded, "item uploaded bytes", logger()) ||
            !read_admin_text(record, item.address, "item address", logger())) {
            LOG4CPLUS_WARN(logger(), "item #" << i << " of " << item_length
                                              << " bytes does not hold its fields");
            return false;
        }
        m_items.push_back(std::move(item));
    }
    return true;
}

uint32_t AdminCmdQueryListResp::encoded_length() const {
    // Each item adds item_length() plus its 4-byte length word; with kFixedLength at 45, a 10-byte
    // address adds 4 + 45 + 10 = 59.
    uint32_t n = kAdminHeaderLength + 10;
    for (const AdminQueryListItem& item : m_items)
        n += 4 + item.item_length();
    return n;
}

bool AdminCmdQueryListResp::encode(uint8_t* buffer, uint32_t& length) const {
    ByteBuffer out;
    if (!(begin_encode(buffer, length, out) && out.write_u32(m_result) &&
          out.write_u32(static_cast<uint32_t>(m_items.size())))) {
        return false;
    }
    for (const AdminQueryListItem& item : m_items) {
        // The written length counts exactly the five fields, so a reader that knows only these
        // fields consumes the whole record.
        if (!(out.write_u32(item.item_length()) && write_admin_id(out, item.cid) &&
              out.write_u64(item.filesize) && out.write_u8(item.status) &&
              out.write_u64(item.uploaded) && out.write_string(item.address))) {
            return false;
        }
    }
    return finish_encode(out, length);
}

std::string AdminCmdQueryListResp::describe() const {
    std::ostringstream s;
    // The result prints as signed; the items themselves are not listed.
    s << "[QUERYLIST_RESP, result=" << static_cast<int32_t>(m_result)
      << ", items=" << m_items.size() << "]";
    return s.str();
}

}  // namespace tarn
