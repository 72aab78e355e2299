#pragma once
// The application's clock: one per process, owned by the program's root and handed down, so a
// test moves every timer of what it builds by setting this one clock.
//
// Two readings, for two purposes:
// - The steady clock runs every timer, time-out, interval, wait and speed window. It never
//   jumps when the wall clock is set. steady_ms() has the one-second grain the server's timers
//   are written for (whole seconds times 1000); steady_us() is for what that grain cannot
//   measure (the speed caps). Its readings start at the wall clock of start-up, so that a zero
//   that means "never" still lies far in the past; only differences between two steady
//   readings mean anything.
// - The wall clock stays only where a date or time is shown to people or written to files and
//   the wire: log lines, status and statistics files with their dated names and time stamps,
//   the time fields of records sent to the hubs and the statistics server, publishing dates and
//   file dates. It is cached in whole seconds and refreshed once a second by the main thread's
//   clock timer.
#include <atomic>
#include <cstdint>
#include <ctime>

namespace tarn {

class AppClock {
public:
    AppClock();

    // Microseconds of the steady clock.
    uint64_t steady_us() const;
    // The steady clock in whole seconds times 1000.
    uint64_t steady_ms() const { return steady_us() / 1000000 * 1000; }
    int64_t steady_seconds() const { return static_cast<int64_t>(steady_us() / 1000000); }

    // Wall clock, whole seconds since 1970, as of the last refresh.
    time_t wall_now() const { return m_wall.load(std::memory_order_relaxed); }
    // Takes the wall clock; the main thread's clock timer calls it.
    void refresh();

    // Tests: the wall clock reads `now` until the next refresh or set.
    void set_wall(time_t now) { m_wall.store(now, std::memory_order_relaxed); }
    // Tests: the steady clock stands at `us` from now on, moved only by the next set.
    void set_steady_us(uint64_t us);
    void set_steady_seconds(int64_t seconds) {
        set_steady_us(static_cast<uint64_t>(seconds) * 1000000);
    }

private:
    std::atomic<time_t> m_wall;               // written by the main thread, read everywhere
    const int64_t m_origin_ns;                // monotonic reading at construction; immutable
    const uint64_t m_anchor_us;               // wall clock at construction; immutable
    std::atomic<bool> m_steady_fixed{false};  // set by tests only
    std::atomic<uint64_t> m_steady_fixed_us{0};
};

}  // namespace tarn
