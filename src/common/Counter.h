#pragma once
// A value with the highest level it has reached, used for gauges such as open connections.
#include <atomic>

#include "common/ScopedLock.h"

namespace tarn {

// Not locked: one thread updates it. value() and peak() may be read from any thread and can
// be stale.
template <typename T>
class BasicCounter {
public:
    virtual ~BasicCounter() = default;

    virtual T increment() {
        T v = m_value.load(std::memory_order_relaxed) + 1;
        m_value.store(v, std::memory_order_relaxed);
        if (v > m_peak.load(std::memory_order_relaxed))
            m_peak.store(v, std::memory_order_relaxed);
        return v;
    }
    virtual T decrement() {
        T v = m_value.load(std::memory_order_relaxed) - 1;
        m_value.store(v, std::memory_order_relaxed);
        return v;
    }
    virtual T value() const { return m_value.load(std::memory_order_relaxed); }
    virtual T peak() const { return m_peak.load(std::memory_order_relaxed); }
    // Returns the peak and starts a new measuring period at the current value.
    virtual T read_peak() {
        T p = m_peak.load(std::memory_order_relaxed);
        m_peak.store(m_value.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return p;
    }
    virtual void reset() {
        m_value.store(0, std::memory_order_relaxed);
        m_peak.store(0, std::memory_order_relaxed);
    }

private:
    // Atomic so that the unlocked readers never tear a value.
    std::atomic<T> m_value{0};
    std::atomic<T> m_peak{0};
};

// The same counter updated from several threads: every change is made under m_lock.
template <typename T>
class BasicMutexCounter : public BasicCounter<T> {
public:
    T increment() override {
        ScopedLock hold(m_lock);
        return BasicCounter<T>::increment();
    }
    T decrement() override {
        ScopedLock hold(m_lock);
        return BasicCounter<T>::decrement();
    }
    T read_peak() override {
        ScopedLock hold(m_lock);
        return BasicCounter<T>::read_peak();
    }
    void reset() override {
        ScopedLock hold(m_lock);
        BasicCounter<T>::reset();
    }

private:
    CriticalSection m_lock;
};

using Counter = BasicCounter<int>;
using MutexCounter = BasicMutexCounter<int>;

}  // namespace tarn
