/*
 * Counts, per catalogue entry, how many queued copies are still outstanding and flags entries
 * withdrawn while queued, all under one mutex.
 */
#include "distserver/hub/PendingFiles.h"

namespace tarn {

void PendingFiles::queued(const Key& key) {
    std::lock_guard<std::mutex> guard(m_lock);
    ++m_queued[key];
    m_withdrawn.erase(key);
}

void PendingFiles::dropped(const Key& key) {
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_queued.find(key);
    if (it != m_queued.end() && --it->second <= 0) {
        m_queued.erase(it);
        m_withdrawn.erase(key);
    }
}

void PendingFiles::withdrawn(const Key& key) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_queued.count(key) != 0)
        m_withdrawn.insert(key);
}

// The flag is read before the count drops, so the last popped copy of a withdrawn file is still
// refused; a key never queued returns true.
bool PendingFiles::take(const Key& key) {
    std::lock_guard<std::mutex> guard(m_lock);
    const bool withdrawn = m_withdrawn.count(key) != 0;
    auto it = m_queued.find(key);
    if (it != m_queued.end() && --it->second <= 0) {
        m_queued.erase(it);
        m_withdrawn.erase(key);
    }
    return !withdrawn;
}

}  // namespace tarn
