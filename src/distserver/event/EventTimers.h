#pragma once
// The event loop's one-shot timers, its clocks, and the closing log line of a pass.
#include <cstdint>
#include <list>

#include "common/Logging.h"
#include "distserver/event/IEventCallback.h"

namespace tarn {

// One-shot timers, each fired once its delay has passed since it was added. Loop thread only.
class EventTimers {
public:
    // False for a missing callback or a delay below 1 ms; else the callback learns `server`.
    bool add(const event_info* info, int64_t now, IOEventServer* server);
    // Fires, in the order they were added, the timers due at `now`; each is gone before its
    // callback runs, so a periodic handler can add itself again.
    void fire_due(int64_t now);
    size_t size() const { return m_timers.size(); }

private:
    struct Entry {
        event_info info;
        int64_t start_time = 0;
    };
    std::list<Entry> m_timers;
};

// Milliseconds on the steady clock, which measures how long a pass took: the loop's own clock
// ticks in whole seconds.
int64_t steady_clock_ms();
// Microseconds on the steady clock: the loop's millisecond timers.
int64_t steady_clock_us();
// The steady clock in whole seconds times 1000: the grain of the loop's timers and time-outs,
// for a loop built without the application clock.
int64_t steady_seconds_ms();

// A pass that took longer than this is logged as a warning.
constexpr int64_t kSlowEventPassMs = 40;

// The end of one pass: `handled` events in `elapsed` ms, at debug level when sockets were
// ready and it was quick, as a warning when it was slow.
void log_event_pass(log4cplus::Logger& logger, int ready, int handled, int64_t elapsed);

}  // namespace tarn
