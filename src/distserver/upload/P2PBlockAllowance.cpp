/*
 * Tracks which blocks of a seed file a peer session may fetch. Blocks chosen by the file wait in
 * m_pending_blocks and move into the m_uploadable_blocks set when offered: a first share at the
 * handshake, then more through offer_pending_blocks. offered_ranges turns the allowance into byte
 * ranges, offering part files up to the bytes on disk and windowed files their window.
 * allows_range checks each request's first and last block against the set, and next_window_offer
 * moves from the window to the whole file.
 */
#include "distserver/upload/P2PBlockAllowance.h"

#include <algorithm>

#include "common/FileInfo.h"
#include "common/Logging.h"

// Part of the session: it logs under the session's name, which is what operators filter on.
TARN_CLASS_LOGGER(P2PSession)

namespace tarn {

namespace {

// Without speed-up mode a peer is offered this share of its chosen blocks at the handshake.
constexpr size_t kInitialOfferDivisor = 6;

}  // namespace

void P2PBlockAllowance::allocate_initial_blocks(SeedFileInfo& seedfile, uint64_t bytes_uploaded) {
    // The file marks what it adds in the set it is given; the session's own set only takes
    // blocks once they are offered, so the file works on a scratch copy.
    BlockSet known = m_uploadable_blocks;
    // Blocks already waiting are marked in the scratch set alongside those already offered;
    // indexes at or beyond kMaxUploadBlocks do not fit the set and are left out.
    for (uint16_t b : m_pending_blocks) {
        if (b < kMaxUploadBlocks) {
            known.set(b);
        }
    }
    // A failed choice is only logged; whatever blocks are pending are still offered below.
    if (!seedfile.choose_uploadable_blocks(known, m_pending_blocks, m_max_upload_bytes,
                                           bytes_uploaded)) {
        LOG4CPLUS_INFO(logger(), "calc uploadable blocks failed for file(size="
                                     << seedfile.m_file_size << ")!");
    }
    if (m_pending_blocks.empty()) {
        LOG4CPLUS_INFO(logger(), "pending uploadable blocks num is 0!");
        return;
    }
    // With 20 pending blocks, 20 / 6 = 3 are offered; with 4 pending, the division gives 0 and the
    // floor of 1 applies.
    size_t k = std::max<size_t>(1, m_pending_blocks.size() / kInitialOfferDivisor);
    if (m_speedup_mode) {
        k = m_pending_blocks.size();
    }
    // n can fall short of k, because out-of-range indexes are discarded without being counted.
    const size_t n = move_pending_blocks(k);
    LOG4CPLUS_DEBUG(logger(), "try to alloc " << k
                                              << " blocks to uploadable list, really allocated "
                                                 "num is "
                                              << n);
}

// Takes blocks from the front in the order the file chose them, until k valid ones have moved or
// the queue runs out.
size_t P2PBlockAllowance::move_pending_blocks(size_t k) {
    size_t n = 0;
    while (n < k && !m_pending_blocks.empty()) {
        const uint16_t b = m_pending_blocks.front();
        m_pending_blocks.erase(m_pending_blocks.begin());
        if (b < kMaxUploadBlocks) {
            m_uploadable_blocks.set(b);
            ++n;
        }
    }
    if (m_pending_blocks.empty()) {
        // Offered all at once in speed-up mode: nothing needs the room until the next choice.
        std::vector<uint16_t>().swap(m_pending_blocks);
    }
    return n;
}

// A part file is offered as one range from offset 0: with 3 MB of a 10 MB file on disk, the range
// is {0, 3 MB}. Nothing is offered while no bytes are on disk.
void P2PBlockAllowance::part_file_ranges(const SeedFileInfo& seedfile,
                                         std::vector<ByteRange>& ranges) {
    ranges.clear();
    const uint64_t have = std::min(file_size(seedfile.m_path), seedfile.m_file_size);
    if (have > 0) {
        ranges.push_back(ByteRange{0, have});
    }
}

// Part files come first, then a window, then the offered blocks; only the block case can report
// false.
bool P2PBlockAllowance::offered_ranges(SeedFileInfo& seedfile, std::vector<ByteRange>& ranges) {
    ranges.clear();
    if (seedfile.m_is_part_file) {
        part_file_ranges(seedfile, ranges);
        return true;
    }
    if (seedfile.m_window_length > 0) {
        ranges.push_back(ByteRange{seedfile.m_window_start, seedfile.m_window_length});
        // Remembered so next_window_offer can tell whether the window has moved since.
        m_offered_range = ranges.back();
        return true;
    }
    seedfile.merge_uploadable_blocks(m_uploadable_blocks, ranges);
    return !ranges.empty();
}

// The ranges cover every block offered so far, not only the k just moved.
bool P2PBlockAllowance::offer_pending_blocks(SeedFileInfo& seedfile, size_t k,
                                             std::vector<ByteRange>& ranges) {
    move_pending_blocks(k);
    ranges.clear();
    seedfile.merge_uploadable_blocks(m_uploadable_blocks, ranges);
    return !ranges.empty();
}

// Asks the file for new blocks only once the queue is empty; blocks still waiting count as
// success.
bool P2PBlockAllowance::refill_pending_blocks(SeedFileInfo& seedfile, uint64_t bytes_uploaded) {
    if (!m_pending_blocks.empty()) {
        return true;
    }
    BlockSet known = m_uploadable_blocks;
    return seedfile.choose_uploadable_blocks(known, m_pending_blocks, m_max_upload_bytes,
                                             bytes_uploaded);
}

// With a block size of 1000, pos 1500 and len 1000 give end 2500, first block 1 and last block 2;
// a zero length checks only the first block.
bool P2PBlockAllowance::allows_range(const SeedFileInfo& seedfile, uint64_t pos,
                                     uint64_t len) const {
    if (seedfile.m_block_size == 0) {
        return true;
    }
    const uint64_t bs = seedfile.m_block_size;
    const uint64_t first = pos / bs;
    if (first >= kMaxUploadBlocks || !m_uploadable_blocks.test(first)) {
        LOG4CPLUS_WARN(logger(), "!! invalid 'REQUEST' param: m_file_pos="
                                     << pos << ", block_index=" << first
                                     << ", but this block not allowed to upload.");
        return false;
    }
    const uint64_t end = pos + len;
    const uint64_t last = len > 0 ? (end - 1) / bs : first;
    if (last != first && (last >= kMaxUploadBlocks || !m_uploadable_blocks.test(last))) {
        LOG4CPLUS_WARN(logger(), "!! invalid 'REQUEST' param: m_file_pos+m_request_len="
                                     << end << ", end_block_index=" << last
                                     << ", but this block not allowed to upload.");
        return false;
    }
    return true;
}

// Returns false while no window has been offered. If the window is where it was last offered, the
// whole file is offered next (unless the file is busy) and the memory is cleared, so later calls
// return false. A window that has moved is offered again and remembered.
bool P2PBlockAllowance::next_window_offer(SeedFileInfo& seedfile, ByteRange& range) {
    if (m_offered_range.length == 0) {
        return false;
    }
    if (m_offered_range.offset == seedfile.m_window_start) {
        if (seedfile.is_busy()) {
            return false;
        }
        range = ByteRange{0, seedfile.m_file_size};
        m_offered_range = ByteRange();
    } else {
        range = ByteRange{seedfile.m_window_start, seedfile.m_window_length};
        m_offered_range = range;
    }
    return true;
}

}  // namespace tarn
