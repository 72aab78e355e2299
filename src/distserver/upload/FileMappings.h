#pragma once
// Read-only mappings of the files the send-file workers serve, shared by all of them. Small
// packets are sent from a mapping with one gathered send, so their bytes are copied once (into
// the socket) instead of twice (into a buffer by a read, then into the socket), and the read
// with its page-cache look-up goes too. A mapping is made for a file's first request, kept
// while requests keep coming and unmapped once it has been idle for a while; it is never
// touched from user space (only the kernel copies from it), so a file cut short under it
// makes a send fail instead of raising SIGBUS.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace tarn {

class FileMapping {
public:
    FileMapping(const uint8_t* data, uint64_t size) : m_data(data), m_size(size) {}
    ~FileMapping();
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;

    const uint8_t* data() const { return m_data; }
    uint64_t size() const { return m_size; }

private:
    const uint8_t* const m_data;
    const uint64_t m_size;
};

class FileMappings {
public:
    // A mapping unused for this long (ms of the steady clock) is unmapped by the next sweep.
    static constexpr uint64_t kIdleMs = 10000;

    FileMappings() = default;
    FileMappings(const FileMappings&) = delete;
    FileMappings& operator=(const FileMappings&) = delete;

    // Any thread: a mapping of the file open as `fd` that covers its bytes up to `end`; null
    // when the file is shorter or cannot be mapped (the caller reads it instead). The file is
    // told apart by its device and inode, so a descriptor number closed and reused for another
    // file never gets the old file's mapping.
    std::shared_ptr<const FileMapping> map(int fd, uint64_t end, uint64_t now_ms);
    // Any thread: drops the mappings no request used for kIdleMs; one in use by a worker goes
    // when that worker lets go of it. Looks at most once a second; map() calls it too.
    void sweep(uint64_t now_ms);
    // Mappings held now.
    size_t size() const;

private:
    struct Held {
        std::shared_ptr<const FileMapping> mapping;
        uint64_t last_used_ms = 0;
    };
    using Key = std::pair<dev_t, ino_t>;

    mutable std::mutex m_lock;
    std::map<Key, Held> m_held;    // under m_lock
    uint64_t m_last_sweep_ms = 0;  // under m_lock
};

}  // namespace tarn
