#pragma once
// Bounded blocking FIFO queue: the hand-over from producers (mostly the main thread) to a worker.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tarn {

// Lets status dumps inspect any queue without knowing its element type.
class SDIQueueInfo {
public:
    virtual ~SDIQueueInfo() = default;
    virtual int capacity() const = 0;
    virtual int size() const = 0;
    // Largest size since the last reset; with reset, the next period starts at the current size.
    virtual int peak(bool reset) = 0;
};

// A ring of `capacity` values copied in and out. Time-outs of push and pop, in milliseconds:
// 0 waits without limit, a positive value waits at most that long, a negative value does not
// wait at all. A full queue refuses a value and the caller keeps it; pointer values still
// queued when the queue goes away are not deleted.
template <typename T>
class SDQueue : public SDIQueueInfo {
public:
    // A negative capacity is taken as 0: such a queue refuses every value.
    explicit SDQueue(int capacity) : m_capacity(capacity > 0 ? capacity : 0) {}
    SDQueue(const SDQueue&) = delete;
    SDQueue& operator=(const SDQueue&) = delete;

    bool push(const T& value, int timeout_ms) {
        std::unique_lock<std::mutex> lock(m_lock);
        // A queue that can never hold a value must not block its producer forever.
        if (m_capacity == 0 || !allocate_slots())
            return false;
        if (!wait(lock, m_not_full, m_waiting_producers, timeout_ms,
                  [this] { return m_size.load(std::memory_order_relaxed) < m_capacity; }))
            return false;
        int size = m_size.load(std::memory_order_relaxed);
        m_slots[static_cast<size_t>((m_head + size) % m_capacity)] = value;
        ++size;
        m_size.store(size, std::memory_order_relaxed);
        if (size > m_peak)
            m_peak = size;
        if (m_waiting_consumers > 0)
            m_not_empty.notify_one();
        // Pass the wake-up on so that several blocked producers are woken one after another.
        if (m_waiting_producers > 0 && size < m_capacity)
            m_not_full.notify_one();
        return true;
    }

    bool pop(T& out, int timeout_ms) {
        std::unique_lock<std::mutex> lock(m_lock);
        if (!allocate_slots())
            return false;
        wait(lock, m_not_empty, m_waiting_consumers, timeout_ms,
             [this] { return m_size.load(std::memory_order_relaxed) > 0 || m_consumers_released; });
        if (m_size.load(std::memory_order_relaxed) == 0)
            return false;
        out = std::move(m_slots[static_cast<size_t>(m_head)]);
        m_head = (m_head + 1) % m_capacity;
        int size = m_size.load(std::memory_order_relaxed) - 1;
        m_size.store(size, std::memory_order_relaxed);
        if (m_waiting_producers > 0)
            m_not_full.notify_one();
        if (m_waiting_consumers > 0 && size > 0)
            m_not_empty.notify_one();
        return true;
    }

    // For the consumer's thread when it is asked to stop: the pops waiting now return, and from
    // now on a pop of an empty queue returns false at once whatever its time-out, so the thread
    // sees its stop without waiting a time-out out. Values queued are popped as ever.
    void release_consumers() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_consumers_released = true;
        m_not_empty.notify_all();
    }

    int capacity() const override { return m_capacity; }
    // Read without the lock; may be stale.
    int size() const override { return m_size.load(std::memory_order_relaxed); }
    int peak(bool reset) override {
        std::lock_guard<std::mutex> lock(m_lock);
        int p = m_peak;
        if (reset)
            m_peak = m_size.load(std::memory_order_relaxed);
        return p;
    }

private:
    // The slots are allocated on first use so that an idle queue with a large configured
    // capacity costs nothing; a failed allocation makes push and pop fail.
    bool allocate_slots() {
        if (!m_slots.empty() || m_capacity == 0)
            return true;
        try {
            m_slots.resize(static_cast<size_t>(m_capacity));
        } catch (const std::bad_alloc&) {
            return false;
        } catch (const std::length_error&) {
            return false;
        }
        return true;
    }

    template <typename Ready>
    static bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int& waiting,
                     int timeout_ms, Ready ready) {
        if (ready())
            return true;
        if (timeout_ms < 0)
            return false;
        ++waiting;
        if (timeout_ms == 0) {
            cv.wait(lock, ready);
        } else {
            cv.wait_until(lock,
                          std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms),
                          ready);
        }
        --waiting;
        return ready();
    }

    const int m_capacity;
    mutable std::mutex m_lock;  // guards every field below except the atomic size
    std::vector<T> m_slots;
    int m_head = 0;
    std::atomic<int> m_size{0};  // written under m_lock, read without it by size()
    int m_peak = 0;
    int m_waiting_producers = 0;
    int m_waiting_consumers = 0;
    bool m_consumers_released = false;
    std::condition_variable m_not_full;
    std::condition_variable m_not_empty;
};

}  // namespace tarn
