/*
 * Decodes and encodes INTERESTEDRESP: a ratio byte followed by a counted list of BlockRange
 * entries. add_range and clear_ranges keep m_block_num equal to the number of ranges and
 * m_total_bytes equal to the sum of their lengths. decode_parameters rebuilds that state from the
 * wire, and encode writes the size of the range list rather than m_block_num.
 */
#include "p2pcommand/P2PCommandInterestedResp.h"

#include <algorithm>
#include <sstream>

#include "common/ByteBuffer.h"
#include "common/Logging.h"

TARN_CLASS_LOGGER(P2PCommandInterestedResp)

namespace tarn {

void P2PCommandInterestedResp::add_range(uint64_t position, uint64_t length) {
    m_ranges.push_back(BlockRange{position, length});
    m_block_num = static_cast<uint32_t>(m_ranges.size());
    m_total_bytes += length;
}

void P2PCommandInterestedResp::clear_ranges() {
    m_ranges.clear();
    m_block_num = 0;
    m_total_bytes = 0;
}

bool P2PCommandInterestedResp::decode_parameters(const uint8_t* buffer, uint32_t length) {
    // Cleared first, so a reused object never adds to the ranges or total of an earlier decode.
    clear_ranges();
    ByteBuffer in;
    if (!open_parameters(logger(), buffer, length, "m_down_ratio", in))
        return false;
    if (!in.read_u8(m_down_ratio))
        return underflow(logger(), "m_down_ratio");
    uint32_t count = 0;
    if (!in.read_u32(count))
        return underflow(logger(), "m_block_num");
    // Stored before the limits are checked, so a refused or short body leaves m_block_num at the
    // wire count with only the ranges read so far.
    m_block_num = count;
    // A count of zero is valid: the body then carries the ratio and no ranges.
    if (count < 1) {
        LOG4CPLUS_INFO(logger(), "found " << count << " blocks in cmd 'INTERESTEDRESP'!!");
        return true;
    }
    if (count > kWarnBlockCount) {
        LOG4CPLUS_WARN(logger(), "found " << count << " blocks in cmd 'INTERESTEDRESP'!!");
        if (count > kMaxBlockCount)
            return false;
    }
    // Every range takes at least its flags byte, so a hostile count cannot make this allocate
    // more than the body could describe.
    m_ranges.reserve(std::min<uint32_t>(count, static_cast<uint32_t>(in.remaining())));
    // Each range is read whole or the command fails. m_total_bytes sums the lengths, so ranges of
    // 100 and 50 give 150.
    for (uint32_t i = 0; i < count; ++i) {
        BlockRange range;
        if (!range.decode(in)) {
            LOG4CPLUS_WARN(logger(), "buffer underflow: block range " << i << " of " << count);
            return false;
        }
        m_ranges.push_back(range);
        m_total_bytes += range.length;
    }
    return true;
}

uint32_t P2PCommandInterestedResp::encoded_length() const {
    uint32_t n = p2p50_framing_length() + 1 + 4;
    // Ranges are sized one by one because encoded_size varies per range.
    for (const BlockRange& r : m_ranges)
        n += r.encoded_size();
    return n;
}

bool P2PCommandInterestedResp::encode(uint8_t* buffer, uint32_t& length) const {
    return encode_with(buffer, length, [this](ByteBuffer& out, uint32_t total) {
        if (!(write_p2p50_framing(out, m_version, total, 0) && out.write_u8(m_down_ratio) &&
              out.write_u32(static_cast<uint32_t>(m_ranges.size())))) {
            return false;
        }
        for (const BlockRange& r : m_ranges) {
            if (!r.encode(out))
                return false;
        }
        return true;
    });
}

std::string P2PCommandInterestedResp::to_string() const {
    std::ostringstream out;
    // Only the count and byte total are printed, not the ranges themselves.
    out << "[INTERESTEDRESP, m_down_ratio=" << static_cast<int>(m_down_ratio)
        << ", m_block_num=" << static_cast<int32_t>(m_block_num)
        << ", m_total_bytes=" << m_total_bytes << "]";
    return out.str();
}

}  // namespace tarn
