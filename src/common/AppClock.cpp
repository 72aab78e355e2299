/*
 * Implements the process clock. The wall time is a cached std::time value. The steady reading is
 * the start-up wall time in microseconds plus the monotonic time since construction, unless a test
 * has pinned it.
 */
#include "common/AppClock.h"

#include <chrono>

namespace tarn {

namespace {

int64_t monotonic_ns() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

AppClock::AppClock()
    : m_wall(std::time(nullptr)),
      m_origin_ns(monotonic_ns()),
      m_anchor_us(static_cast<uint64_t>(m_wall.load()) * 1000000) {}

void AppClock::refresh() {
    set_wall(std::time(nullptr));
}

uint64_t AppClock::steady_us() const {
    if (m_steady_fixed.load(std::memory_order_acquire)) {
        return m_steady_fixed_us.load(std::memory_order_relaxed);
    }
    // Example: started at wall time 1000 s, then 2.5 s later this reads 1002500000 us.
    return m_anchor_us + static_cast<uint64_t>((monotonic_ns() - m_origin_ns) / 1000);
}

void AppClock::set_steady_us(uint64_t us) {
    m_steady_fixed_us.store(us, std::memory_order_relaxed);
    // The release store follows the value, pairing with the acquire load in steady_us(), so a
    // reader that sees the flag also sees the pinned value.
    m_steady_fixed.store(true, std::memory_order_release);
}

}  // namespace tarn
