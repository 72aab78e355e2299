#include "distserver/catalogue/SeedFileIdentifierWorkers.h"

#include <algorithm>
#include <chrono>

#include "common/scanstat.h"
#include "distserver/catalogue/SeedFileHashGroup.h"

namespace tarn {

int SeedFileIdentifierWorkers::thread_count(int setting) {
    if (setting > 0)
        return setting;
    return std::max(1u, std::thread::hardware_concurrency());
}

SeedFileIdentifierWorkers::SeedFileIdentifierWorkers(
    int threads, std::vector<std::unique_ptr<SeedFileHashes>> files, StopCheck stop)
    : m_stop_check(std::move(stop)), m_files(std::move(files)), m_done(m_files.size(), 0) {
    if (m_files.empty())
        return;
    m_workers = static_cast<size_t>(thread_count(threads));
    // Each worker's fair share side by side, so that no core idles while another holds files.
    m_per_worker =
        std::min(SeedFileHashGroup::kMaxFiles, (m_files.size() + m_workers - 1) / m_workers);
    m_threads.reserve(m_workers);
    for (size_t i = 0; i < m_workers; ++i)
        m_threads.emplace_back([this] { work(); });
}

SeedFileIdentifierWorkers::~SeedFileIdentifierWorkers() {
    m_stop = true;
    for (std::thread& t : m_threads)
        t.join();
}

bool SeedFileIdentifierWorkers::stopping() const {
    return m_stop || (m_stop_check && m_stop_check());
}

void SeedFileIdentifierWorkers::work() {
    SeedFileHashGroup group;
    std::vector<uint8_t> buffer;  // what this worker reads of a shared file
    const StopCheck stop_check = [this] { return stopping(); };
    for (;;) {
        std::vector<SeedFileHashes*> done;
        std::vector<SeedFileHashes*> taken;
        std::shared_ptr<SeedFileSharedHash> shared;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            while (group.size() + taken.size() < m_per_worker && m_next < m_files.size()) {
                // A file without a whole-file MD5 costs least shared: its BCID blocks and VOD
                // pieces all go into the vector lanes. One with that chain is read side by side
                // with others, whose chains then share the lanes, unless a worker with nothing
                // else to do finds too few files left for every worker to have one. Only such a
                // worker starts a shared file; a stop ends every file unread.
                const bool alone = group.size() == 0 && taken.empty();
                const bool few = m_workers > 1 && m_files.size() - m_next < m_workers;
                if (!stopping() && (!m_files[m_next]->want_md5 || (few && alone))) {
                    if (alone)
                        share_next();
                    break;
                }
                taken.push_back(m_files[m_next++].get());
            }
            if (group.size() == 0 && taken.empty()) {
                for (const std::shared_ptr<SeedFileSharedHash>& s : m_shared) {
                    if (s->has_work()) {
                        shared = s;
                        break;
                    }
                }
            }
        }
        if (shared) {
            if (shared->work(buffer, stop_check))
                done.push_back(&shared->file());
        } else {
            const bool stop = stopping();
            for (SeedFileHashes* file : taken) {
                if (stop)
                    file->read = SeedFileHashes::Read::stopped;
                if (stop || !group.add(*file))
                    done.push_back(file);
            }
            if (group.size() == 0 && done.empty())
                return;
            if (stop) {
                m_stop = true;
                for (SeedFileHashes* file : group.stop_all())
                    done.push_back(file);
            } else if (group.size() > 0) {
                for (SeedFileHashes* file : group.step())
                    done.push_back(file);
            }
        }
        if (done.empty())
            continue;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            for (SeedFileHashes* file : done) {
                const auto it = std::find_if(
                    m_files.begin(), m_files.end(),
                    [file](const std::unique_ptr<SeedFileHashes>& f) { return f.get() == file; });
                m_done[static_cast<size_t>(it - m_files.begin())] = 1;
                m_shared.erase(std::remove_if(m_shared.begin(), m_shared.end(),
                                              [file](const std::shared_ptr<SeedFileSharedHash>& s) {
                                                  return &s->file() == file;
                                              }),
                               m_shared.end());
            }
        }
        m_hashed.notify_all();
    }
}

void SeedFileIdentifierWorkers::share_next() {
    SeedFileHashes& file = *m_files[m_next];
    std::unique_ptr<SeedFileSharedHash> shared = SeedFileSharedHash::start(file);
    if (shared) {
        m_shared.push_back(std::move(shared));
    } else {
        m_done[m_next] = 1;
        m_hashed.notify_all();
    }
    ++m_next;
}

std::unique_ptr<SeedFileHashes> SeedFileIdentifierWorkers::take(size_t index, scanstat& progress) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (index >= m_files.size() || !m_files[index])
        return nullptr;
    SeedFileHashes& file = *m_files[index];
    int32_t shown = 0;
    for (;;) {
        const bool done = m_done[index] != 0;
        const int32_t hashed = file.blocks.load(std::memory_order_relaxed);
        lock.unlock();
        for (; shown < hashed; ++shown)
            progress.next_block();
        lock.lock();
        if (done)
            break;
        // Woken when any file is done; in between, the progress shown catches up now and then.
        m_hashed.wait_for(lock, std::chrono::milliseconds(200));
    }
    return std::move(m_files[index]);
}

}  // namespace tarn
