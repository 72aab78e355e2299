#pragma once
// One thread's share of identifying new files: several files read side by side, a chunk of each
// per round, so that their MD5 digests (each whole file's and its VOD pieces') advance together
// in the vector lanes while SHA-1 takes each file's chunk in turn. One MD5 chain leaves most of
// a core idle; sixteen of them side by side cost about as much as one.
//
// Nothing here logs: what went wrong stays with the file's hashes and is reported when the
// loader reaches the file, so that log lines keep the order in which files are taken.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ChunkFanOut.h"
#include "common/SequentialReader.h"
#include "common/UniqueFd.h"
#include "distserver/catalogue/FileUtil.h"
#include "distserver/catalogue/SeedFileInfo.h"
#include "hashing/Md5Lanes.h"
#include "split_info/SplitInfo.h"
#include "split_info/VodMd5File.h"

namespace tarn {

class scanstat;

// Size and modification time: the state of a file its hashes belong to.
struct FileStamp {
    uint64_t size = 0;
    int64_t mtime_ns = -1;
    bool operator==(const FileStamp& o) const { return size == o.size && mtime_ns == o.mtime_ns; }
};
FileStamp stamp_of(const std::string& path);

// What one read of a seed file gives, and what was asked of it.
struct SeedFileHashes {
    enum class Read { ok, open_failed, read_error, shrank, stopped };

    SeedFileHashes(std::string file, bool ids, bool whole_md5, bool media)
        : path(std::move(file)), want_ids(ids), want_md5(whole_md5), film(media) {}

    const std::string path;
    const bool want_ids;  // GCID, BCIDs, and for a film the digests of its VOD pieces
    const bool want_md5;  // MD5 of the whole file
    const bool film;      // a media file, whose header may split into VOD pieces
    // Where the blocks hashed are counted as they go (BCID blocks and VOD pieces): the scan
    // progress record when hashed by the loader's own thread; null when hashed ahead by a
    // worker, which counts them in `blocks` instead. Not owned.
    scanstat* progress = nullptr;
    std::atomic<int32_t> blocks{0};

    FileStamp stamp;
    Read read = Read::ok;
    int error = 0;  // errno of a failed open or read
    bool gcid_ok = false;
    ContentId gcid{};
    std::vector<uint8_t> bcids;
    uint32_t block_num = 0;
    bool vod_parsed = false;  // the film's header split into regions
    SplitInfo info;
    std::unique_ptr<VodMd5Builder> vod;  // when the header split
    bool md5_ok = false;
    uint8_t md5[kMd5Size] = {};
    bool reported = false;  // the read's failure was logged
};

class SeedFileHashGroup {
public:
    // Two lanes per file: its whole MD5 and its current VOD piece.
    static constexpr size_t kMaxFiles = Md5Lanes::kLanes / 2;

    // allow_vector false: the lanes are hashed one after the other (tests).
    explicit SeedFileHashGroup(bool allow_vector = true);
    ~SeedFileHashGroup();
    SeedFileHashGroup(const SeedFileHashGroup&) = delete;
    SeedFileHashGroup& operator=(const SeedFileHashGroup&) = delete;

    // Opens the file and sets up its hashes. False when it cannot be opened: it is then done,
    // with Read::open_failed. At most kMaxFiles at a time.
    bool add(SeedFileHashes& file);
    size_t size() const { return m_entries.size(); }
    // Reads and hashes the next chunk of every file; the files done (read whole or failed) are
    // taken out and returned.
    std::vector<SeedFileHashes*> step();
    // Ends every file as stopped and returns them.
    std::vector<SeedFileHashes*> stop_all();

private:
    struct Entry;
    void tick(SeedFileHashes& file);
    void close(Entry& entry);

    Md5Lanes m_lanes;
    std::vector<std::unique_ptr<Entry>> m_entries;
};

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

// Hashes one file whole on the calling thread; `stop` is asked between chunks.
void hash_seed_file(SeedFileHashes& file, const StopCheck& stop);

}  // namespace tarn
