#pragma once
// One thread's share of identifying new files: several files read side by side, a chunk of each
// per round, so that their MD5 digests (each whole file's and its VOD pieces') advance together
// in the vector lanes while SHA-1 takes each file's chunk in turn. One MD5 chain leaves most of
// a core idle; sixteen of them side by side cost about as much as one.
//
// Nothing here logs: what went wrong stays with the file's hashes and is reported when the
// loader reaches the file, so that log lines keep the order in which files are taken.
#include <cstddef>
#include <memory>
#include <vector>

#include "common/ChunkFanOut.h"
#include "distserver/catalogue/SeedFileHashes.h"
#include "hashing/Md5Lanes.h"

namespace tarn {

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

// Hashes one file whole on the calling thread; `stop` is asked between chunks.
void hash_seed_file(SeedFileHashes& file, const StopCheck& stop);

}  // namespace tarn
