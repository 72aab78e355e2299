#pragma once
// What one peer may download of its file: the most bytes the upload policy lets it take, the
// upload blocks offered to it so far, the blocks chosen for it but not yet offered (given out a
// few at a time as its download goes on), and the stretch of the file's upload window last
// offered to it. Main thread only.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "distserver/catalogue/SeedFileInfo.h"

namespace tarn {

class P2PBlockAllowance {
public:
    // `speedup_mode`: every block chosen at the handshake is offered at once.
    explicit P2PBlockAllowance(bool speedup_mode) : m_speedup_mode(speedup_mode) {}

    uint64_t get_max_upload_bytes() const { return m_max_upload_bytes; }
    void set_max_upload_bytes(uint64_t bytes) { m_max_upload_bytes = bytes; }
    // The peer took more than it may (a maximum of 0 is not set yet).
    bool is_exceeded(uint64_t bytes_uploaded) const {
        return m_max_upload_bytes > 0 && bytes_uploaded > m_max_upload_bytes;
    }
    // The peer may still take more (a maximum of 0 counts as reached).
    bool has_room(uint64_t bytes_uploaded) const {
        return m_max_upload_bytes > 0 && bytes_uploaded < m_max_upload_bytes;
    }

    // At the handshake: lets the file choose blocks for the peer and offers a sixth of them
    // (all in speed-up mode).
    void allocate_initial_blocks(SeedFileInfo& seedfile, uint64_t bytes_uploaded);
    // What the peer may download now: a part file's written bytes, the file's upload window
    // (then remembered as offered), or the offered blocks. False when no block was offered.
    bool offered_ranges(SeedFileInfo& seedfile, std::vector<ByteRange>& ranges);
    // Offers up to `k` more of the pending blocks; `ranges` gets every offered block. False
    // when no block is offered at all.
    bool offer_pending_blocks(SeedFileInfo& seedfile, size_t k, std::vector<ByteRange>& ranges);
    bool has_pending_blocks() const { return !m_pending_blocks.empty(); }
    size_t pending_block_count() const { return m_pending_blocks.size(); }
    // Lets the file choose more blocks when none is pending; false when it cannot.
    bool refill_pending_blocks(SeedFileInfo& seedfile, uint64_t bytes_uploaded);
    bool has_every_block(const SeedFileInfo& seedfile) const {
        return int32_t(m_uploadable_blocks.count()) >= seedfile.m_block_count;
    }
    // Whether a REQUEST's first and last block were offered (logged when not).
    bool allows_range(const SeedFileInfo& seedfile, uint64_t pos, uint64_t len) const;
    // The next offer to an idle peer of a file with an upload window: the whole file after the
    // window was offered (unless the file is busy), else the window again. False when there
    // is nothing to offer.
    bool next_window_offer(SeedFileInfo& seedfile, ByteRange& range);

    // The bytes of a part file written so far.
    static void part_file_ranges(const SeedFileInfo& seedfile, std::vector<ByteRange>& ranges);

private:
    size_t move_pending_blocks(size_t k);

    const bool m_speedup_mode;
    uint64_t m_max_upload_bytes = 0;  // 0 not set
    BlockSet m_uploadable_blocks;
    std::vector<uint16_t> m_pending_blocks;
    ByteRange m_offered_range;  // empty: no window stretch offered
};

}  // namespace tarn
