#pragma once
// The application's clock: whole seconds since 1970, refreshed once a second by the main
// thread's clock timer and read on every thread. Milliseconds are those seconds times 1000, so
// every time-out, timer and speed window of the server has the same one-second grain and a
// test moves all of them by setting this one clock.
#include <atomic>
#include <cstdint>
#include <ctime>

namespace tarn {

class AppClock {
public:
    // Starts at the wall clock.
    AppClock();

    time_t now() const { return m_now.load(std::memory_order_relaxed); }
    uint64_t now_ms() const { return static_cast<uint64_t>(now()) * 1000; }
    // Takes the wall clock; the main thread's clock timer calls it.
    void refresh();
    void set(time_t now) { m_now.store(now, std::memory_order_relaxed); }

    // Microseconds of a monotonic clock, for what the one-second grain cannot measure (the
    // speed caps). Unrelated to now(): only differences between two readings mean anything.
    uint64_t steady_us() const;
    // Tests: the steady clock reads `us` from now on (0: the real clock again).
    void set_steady_us(uint64_t us) { m_steady_us.store(us, std::memory_order_relaxed); }

private:
    std::atomic<time_t> m_now;  // written by the main thread, read everywhere
    std::atomic<uint64_t> m_steady_us{0};
};

}  // namespace tarn
