/*
 * Maps each socket number to the id of the connection holding it, in 1024 chunks of 4096 atomic
 * slots made on first use. The main thread claims and releases numbers, and any thread checks them
 * with owns().
 */
#include "distserver/upload/SocketOwners.h"

namespace tarn {

SocketOwners::~SocketOwners() {
    for (auto& chunk : m_chunks) {
        delete[] chunk.load(std::memory_order_relaxed);
    }
}

SocketOwners::Slot* SocketOwners::slot(int fd) const {
    if (fd < 0 || size_t(fd) >= kChunks * kChunkSize) {
        return nullptr;
    }
    // The chunk is fd >> 12 and the slot is fd & 4095, so fd 5000 lands in chunk 1, slot 904.
    Slot* chunk = m_chunks[size_t(fd) >> kChunkBits].load(std::memory_order_acquire);
    return chunk == nullptr ? nullptr : &chunk[size_t(fd) & (kChunkSize - 1)];
}

uint64_t SocketOwners::claim(int fd) {
    if (fd < 0 || size_t(fd) >= kChunks * kChunkSize) {
        return 0;
    }
    std::atomic<Slot*>& chunk = m_chunks[size_t(fd) >> kChunkBits];
    if (chunk.load(std::memory_order_relaxed) == nullptr) {
        // The slots start at zero, and the release store lets a worker's acquire load see them
        // zeroed.
        chunk.store(new Slot[kChunkSize](), std::memory_order_release);
    }
    const uint64_t id = ++m_last_id;
    slot(fd)->store(id, std::memory_order_release);
    return id;
}

void SocketOwners::release(int fd, uint64_t id) {
    Slot* s = slot(fd);
    if (s != nullptr && id != 0) {
        uint64_t expected = id;
        // The slot is cleared only if it still holds `id`, so a newer claim of the same number is
        // kept.
        s->compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
    }
}

bool SocketOwners::owns(int fd, uint64_t id) const {
    const Slot* s = slot(fd);
    return s != nullptr && id != 0 && s->load(std::memory_order_acquire) == id;
}

}  // namespace tarn
