#include "common/AppClock.h"

#include <chrono>

namespace tarn {

AppClock::AppClock() : m_now(std::time(nullptr)) {}

void AppClock::refresh() {
    set(std::time(nullptr));
}

uint64_t AppClock::steady_us() const {
    const uint64_t fixed = m_steady_us.load(std::memory_order_relaxed);
    if (fixed != 0) {
        return fixed;
    }
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace tarn
