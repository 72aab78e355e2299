#pragma once
// Hashes the files a load will identify on as many threads as configured, each thread taking
// several files side by side (SeedFileHashGroup), while the loader takes the results one by one
// in its own order: a file hashed early waits for its turn, so that the catalogue, the scan
// progress record and the log keep the order of the files whatever order the hashes end in.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/ChunkFanOut.h"
#include "distserver/catalogue/SeedFileSharedHash.h"

namespace tarn {

class scanstat;

class SeedFileIdentifierWorkers {
public:
    // threads: at most this many (0 or less: one per core). stop: asked between the chunks
    // read; true ends every worker and leaves the files not yet hashed as stopped.
    SeedFileIdentifierWorkers(int threads, std::vector<std::unique_ptr<SeedFileHashes>> files,
                              StopCheck stop);
    // Stops the workers and waits for them.
    ~SeedFileIdentifierWorkers();
    SeedFileIdentifierWorkers(const SeedFileIdentifierWorkers&) = delete;
    SeedFileIdentifierWorkers& operator=(const SeedFileIdentifierWorkers&) = delete;

    // Waits until file `index` is hashed (or stopped) and hands it over; meanwhile the
    // progress record's block index follows the blocks hashed of it. Null when taken before.
    std::unique_ptr<SeedFileHashes> take(size_t index, scanstat& progress);

    // The threads a setting asks for: the number of cores when 0 or less.
    static int thread_count(int setting);

private:
    void work();
    bool stopping() const;
    // Starts the next file as one that every worker shares (m_lock held).
    void share_next();

    StopCheck m_stop_check;
    std::atomic<bool> m_stop{false};
    size_t m_workers = 1;
    size_t m_per_worker = 1;  // files a worker hashes side by side
    std::mutex m_lock;        // guards the members below and the files' outcomes
    std::condition_variable m_hashed;
    std::vector<std::unique_ptr<SeedFileHashes>> m_files;
    std::vector<char> m_done;
    size_t m_next = 0;                                          // the next file a worker takes
    std::vector<std::shared_ptr<SeedFileSharedHash>> m_shared;  // files shared, not yet done
    std::vector<std::thread> m_threads;
};

}  // namespace tarn
