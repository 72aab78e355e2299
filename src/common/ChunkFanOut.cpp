/*
 * Reads a file once in chunks and hands each chunk to several consumers. The calling thread reads
 * into one of eight ring slots, publishes it, and feeds the first consumer itself. Each further
 * consumer has a helper thread that waits for each published chunk, consumes it and releases its
 * slot. A slot is refilled only after every helper has released it, so the reader stays at most
 * eight chunks ahead of the slowest helper. One mutex guards the slot counters, the published
 * count and the finished flag; one condition variable wakes helpers, the other wakes the reader.
 */
#include "common/ChunkFanOut.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "common/SequentialReader.h"

namespace tarn {
namespace {

constexpr size_t kChunkSize = SequentialReader::kDefaultChunkSize;
// Chunks in flight: enough that a consumer that is briefly slower does not stall the reader.
constexpr size_t kSlots = 8;

// Reads up to `want` bytes; fewer only at the end of the file. -1 on a read error.
ssize_t read_chunk(int fd, uint8_t* buf, size_t want) {
    size_t got = 0;
    while (got < want) {
        ssize_t n = ::read(fd, buf + got, want - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        // A zero-byte read means end of file, so a short count comes back only there; EINTR is
        // retried.
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

class FanOut {
public:
    explicit FanOut(size_t helpers) : m_helpers(helpers) {
        for (Slot& slot : m_slots)
            slot.data.reset(new uint8_t[kChunkSize]);
    }

    // Reader side: the slot for chunk `seq` once every helper has finished the chunk it held.
    uint8_t* slot_for_writing(uint64_t seq) {
        // Chunk seq uses slot seq % 8, so chunk 9 waits until every helper has released chunk 1.
        Slot& slot = m_slots[seq % kSlots];
        std::unique_lock<std::mutex> lock(m_mutex);
        m_slot_free.wait(lock, [&] { return slot.pending == 0; });
        return slot.data.get();
    }

    void publish(uint64_t seq, size_t len) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            Slot& slot = m_slots[seq % kSlots];
            slot.len = len;
            // pending is set under the lock before m_published moves, so a helper that sees the
            // chunk also sees the count it must decrement; with no helpers it stays 0 and the slot
            // is free at once.
            slot.pending = m_helpers;
            m_published = seq + 1;
        }
        m_chunk_ready.notify_all();
    }

    // Read without the lock: the slot cannot be refilled while this helper has not released it,
    // because pending stays above zero.
    const uint8_t* chunk(uint64_t seq, size_t& len) {
        Slot& slot = m_slots[seq % kSlots];
        len = slot.len;
        return slot.data.get();
    }

    void finish() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_finished = true;
        }
        m_chunk_ready.notify_all();
    }

    // Helper side: false when no chunk `seq` will come.
    bool wait_for(uint64_t seq) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_chunk_ready.wait(lock, [&] { return m_published > seq || m_finished; });
        // After finish(), chunks already published are still handed out; only a seq beyond them
        // returns false.
        return m_published > seq;
    }

    void release(uint64_t seq) {
        bool free;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            free = --m_slots[seq % kSlots].pending == 0;
        }
        if (free)
            m_slot_free.notify_one();
    }

private:
    struct Slot {
        std::unique_ptr<uint8_t[]> data;
        size_t len = 0;
        size_t pending = 0;  // helpers that have not finished this chunk yet
    };

    const size_t m_helpers;
    std::mutex m_mutex;
    std::condition_variable m_chunk_ready;
    std::condition_variable m_slot_free;
    Slot m_slots[kSlots];
    uint64_t m_published = 0;  // chunks published so far
    bool m_finished = false;   // no further chunk
};

}  // namespace

FanOutResult read_once(SequentialReader& reader, uint64_t length,
                       const std::vector<ChunkConsumer*>& consumers, const StopCheck& stop) {
    if (!reader.is_open()) {
        errno = EBADF;
        return FanOutResult::read_error;
    }
    // A vector<char> instead of vector<bool>, so each thread writes its own byte without touching
    // a neighbour's.
    std::vector<char> failed(consumers.size(), 0);
    // With no consumers there are no helpers, and the chunks are read and dropped.
    const size_t helpers = consumers.empty() ? 0 : consumers.size() - 1;
    FanOut fan(helpers);
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    for (size_t i = 1; i < consumers.size(); ++i) {
        threads.emplace_back([&fan, &failed, consumer = consumers[i], i] {
            for (uint64_t seq = 0; fan.wait_for(seq); ++seq) {
                size_t len = 0;
                const uint8_t* data = fan.chunk(seq, len);
                // A failed consumer still releases every chunk, so it never holds the reader back.
                if (!failed[i] && !consumer->consume(data, len))
                    failed[i] = 1;
                fan.release(seq);
            }
        });
    }

    FanOutResult result = FanOutResult::ok;
    uint64_t left = length;
    for (uint64_t seq = 0; left > 0; ++seq) {
        if (stop && stop()) {
            result = FanOutResult::stopped;
            break;
        }
        uint8_t* buf = fan.slot_for_writing(seq);
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, kChunkSize));
        const ssize_t n = read_chunk(reader.fd(), buf, want);
        if (n < 0) {
            result = FanOutResult::read_error;
            break;
        }
        if (n == 0) {
            result = FanOutResult::shrank;
            break;
        }
        left -= static_cast<uint64_t>(n);
        fan.publish(seq, static_cast<size_t>(n));
        // The first consumer runs after publish(), so the helpers hash the same chunk at the same
        // time.
        if (!consumers.empty() && !failed[0] && !consumers[0]->consume(buf, static_cast<size_t>(n)))
            failed[0] = 1;
    }
    // errno is saved before finish() and the joins, which may change it, so a read_error result
    // keeps the read's errno.
    const int saved_errno = errno;
    fan.finish();
    for (std::thread& t : threads)
        t.join();
    errno = saved_errno;
    // A stop, a read error or a shrunk file takes precedence over a consumer failure.
    if (result == FanOutResult::ok && std::find(failed.begin(), failed.end(), 1) != failed.end())
        result = FanOutResult::consumer_failed;
    return result;
}

}  // namespace tarn
