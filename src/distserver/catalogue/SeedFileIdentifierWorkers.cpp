#include "distserver/catalogue/SeedFileIdentifierWorkers.h"

#include <algorithm>
#include <chrono>

#include "common/scanstat.h"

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
    const size_t workers = std::min<size_t>(thread_count(threads), m_files.size());
    // Each worker's fair share side by side, so that no core idles while another holds files.
    m_per_worker = std::min(SeedFileHashGroup::kMaxFiles, (m_files.size() + workers - 1) / workers);
    m_threads.reserve(workers);
    for (size_t i = 0; i < workers; ++i)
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
    for (;;) {
        std::vector<SeedFileHashes*> done;
        std::vector<SeedFileHashes*> taken;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            while (group.size() + taken.size() < m_per_worker && m_next < m_files.size())
                taken.push_back(m_files[m_next++].get());
        }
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
        if (done.empty())
            continue;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            for (SeedFileHashes* file : done) {
                const auto it = std::find_if(
                    m_files.begin(), m_files.end(),
                    [file](const std::unique_ptr<SeedFileHashes>& f) { return f.get() == file; });
                m_done[static_cast<size_t>(it - m_files.begin())] = 1;
            }
        }
        m_hashed.notify_all();
    }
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
