/*
 * Keeps one shared read-only mapping per file, keyed by device and inode. map() checks the file
 * with fstat and reuses a held mapping that reaches `end`; otherwise it maps the whole file and
 * stores the result. sweep(), also run from map(), drops entries idle for kIdleMs. Callers hold
 * mappings through shared_ptr, so a dropped entry is unmapped only when its last holder lets go.
 */
#include "distserver/upload/FileMappings.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "common/Logging.h"

TARN_CLASS_LOGGER(FileMappings)

namespace tarn {

FileMapping::~FileMapping() {
    ::munmap(const_cast<uint8_t*>(m_data), static_cast<size_t>(m_size));
}

std::shared_ptr<const FileMapping> FileMappings::map(int fd, uint64_t end, uint64_t now_ms) {
    struct stat st {};
    // Rejects descriptors that are not regular files, empty files, and files shorter than the
    // requested end.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<uint64_t>(st.st_size) < end) {
        return nullptr;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const Key key{st.st_dev, st.st_ino};
    sweep(now_ms);
    {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_held.find(key);
        // A file that grew past its mapping (a part file being filled) is mapped again.
        if (it != m_held.end() && it->second.mapping->size() >= end) {
            it->second.last_used_ms = now_ms;
            return it->second.mapping;
        }
    }
    // The whole current file is mapped, not just up to `end`: a 1 MB file asked for up to 4096
    // gets a 1 MB mapping that later requests reuse. The mapping is made outside the lock.
    void* data = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        LOG4CPLUS_WARN(logger(), "mmap() of file fd " << fd << " (" << size
                                                      << " bytes) failed, errno=" << errno);
        return nullptr;
    }
    auto mapping = std::make_shared<const FileMapping>(static_cast<const uint8_t*>(data), size);
    std::lock_guard<std::mutex> lock(m_lock);
    Held& held = m_held[key];
    // Two workers may have mapped the file at once: the larger mapping stays.
    if (!held.mapping || held.mapping->size() < size) {
        held.mapping = mapping;
    }
    held.last_used_ms = now_ms;
    return held.mapping;
}

void FileMappings::sweep(uint64_t now_ms) {
    // Unmapped outside the lock: munmap() waits for the other cores to drop the pages.
    std::vector<std::shared_ptr<const FileMapping>> idle;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // At most one pass per second: with the last pass at 5000 ms, a call at 5800 returns at
        // once.
        if (now_ms < m_last_sweep_ms + 1000) {
            return;
        }
        m_last_sweep_ms = now_ms;
        for (auto it = m_held.begin(); it != m_held.end();) {
            // An entry last used at 2000 ms is dropped by the first pass at or after 12000 ms.
            if (now_ms >= it->second.last_used_ms + kIdleMs) {
                // Moved out so the last release, and so any munmap, happens when `idle` is
                // destroyed after the lock is gone.
                idle.push_back(std::move(it->second.mapping));
                it = m_held.erase(it);
            } else {
                ++it;
            }
        }
    }
}

size_t FileMappings::size() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_held.size();
}

}  // namespace tarn
