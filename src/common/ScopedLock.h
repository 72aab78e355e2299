#pragma once
// The lock every shared structure uses, and its scoped holder.
#include <mutex>

namespace tarn {

// Recursive on purpose: callers that already hold a structure's lock call back into
// operations that take it again.
using CriticalSection = std::recursive_mutex;

// Enters the lock on construction and leaves it on destruction.
class ScopedLock {
public:
    explicit ScopedLock(CriticalSection& lock) : m_lock(lock) { m_lock.lock(); }
    ~ScopedLock() { m_lock.unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    CriticalSection& m_lock;
};

}  // namespace tarn
