#pragma once
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/ChunkFanOut.h"
#include "common/UniqueFd.h"
#include "distserver/catalogue/SeedFileHashes.h"

namespace tarn {

// One file identified by several threads at once: a file without a whole-file MD5, and any file
// when there are fewer files than threads (one new film, or the last of a pass). Its BCID blocks
// are independent of each other, and so are its VOD pieces: any thread takes the next range of
// the file, reads it with one positioned read, hashes the blocks that start there sixteen at a
// time and runs the pieces that start there side by side, both in the vector lanes. The
// whole-file MD5 is one chain and goes to one thread alone, which digests the ranges in order as
// the others read them (or reads the file front to back when only the MD5 is wanted). The GCID,
// the SHA-1 over the BCIDs in order, comes once every range is done.
class SeedFileSharedHash {
public:
    // Bytes of the file a range covers; a multiple of every BCID block size.
    static constexpr uint64_t kRangeSize = 32 * 1024 * 1024;

    // Opens the file and plans its work; null when it cannot be opened (the file is then done,
    // with Read::open_failed).
    static std::unique_ptr<SeedFileSharedHash> start(SeedFileHashes& file);
    ~SeedFileSharedHash();
    SeedFileSharedHash(const SeedFileSharedHash&) = delete;
    SeedFileSharedHash& operator=(const SeedFileSharedHash&) = delete;

    SeedFileHashes& file() { return m_file; }
    // True while some of the work is still to be taken.
    bool has_work();
    // Takes the next part of the work and does it on the calling thread (`buffer` holds what it
    // reads; a thread keeps one across calls). True when that was the file's last part to end:
    // its hashes are then complete, or its outcome says why not. `stop` is asked between reads;
    // once it answers true no further part is begun and the file ends as stopped.
    bool work(std::vector<uint8_t>& buffer, const StopCheck& stop);

private:
    struct Part {
        enum class Kind { whole_md5, long_piece, range } kind;
        size_t index;  // the piece or the range
    };
    struct Taken {
        Part part;
        int buffer;  // the shared buffer a range is read into, -1 for the thread's own
    };

    explicit SeedFileSharedHash(SeedFileHashes& file);
    bool open();
    // m_lock held: takes the next part, false when it must wait for a shared buffer.
    bool take(Taken& taken);
    SeedFileHashes::Read run(const Taken& taken, std::vector<uint8_t>& buffer,
                             const StopCheck& stop);
    // m_lock held: records the part's end.
    void settle(const Taken& taken, SeedFileHashes::Read result);
    SeedFileHashes::Read hash_whole_md5(std::vector<uint8_t>& buffer, const StopCheck& stop);
    SeedFileHashes::Read digest_ranges(std::vector<uint8_t>& buffer, const StopCheck& stop);
    SeedFileHashes::Read hash_long_piece(size_t piece, std::vector<uint8_t>& buffer,
                                         const StopCheck& stop);
    SeedFileHashes::Read hash_range(size_t range, std::vector<uint8_t>& buffer);
    // Reads `len` bytes at `offset`: Read::ok, or why not (m_error set).
    SeedFileHashes::Read read_at(int fd, uint8_t* out, uint64_t offset, size_t len);
    // MD5 of the bytes from `begin` to `end`, read front to back, into `out` (16 bytes).
    SeedFileHashes::Read md5_span(int fd, uint64_t begin, uint64_t end,
                                  std::vector<uint8_t>& buffer, const StopCheck& stop,
                                  uint8_t* out);
    void finish();

    SeedFileHashes& m_file;
    UniqueFd m_fd;
    uint64_t m_size = 0;
    uint64_t m_block_size = 0;
    bool m_pieces = false;               // the VOD pieces are hashed
    std::vector<Part> m_parts;           // in the order they are taken
    std::vector<size_t> m_range_pieces;  // per range: the first short piece starting in it
    std::vector<uint64_t> m_range_end;   // per range: the end of the bytes it reads
    // With both the identifiers and the whole-file MD5 wanted, the chain digests the ranges as
    // they were read for the identifiers, so the file is read once and the chain's thread does
    // nothing but MD5: each range is read into one of these buffers and stays there until the
    // chain has taken it.
    bool m_feeds_chain = false;
    std::vector<std::vector<uint8_t>> m_buffers;
    std::mutex m_lock;  // guards the members below
    std::condition_variable m_changed;
    std::vector<int> m_free;          // buffers not holding a range
    std::vector<int> m_range_buffer;  // per range: the buffer holding it for the chain, or -1
    size_t m_next = 0;                // the next part to take
    size_t m_running = 0;             // parts taken and not yet ended
    bool m_finished = false;          // the outcome is set
    SeedFileHashes::Read m_outcome = SeedFileHashes::Read::ok;
    int m_error = 0;
};

}  // namespace tarn
