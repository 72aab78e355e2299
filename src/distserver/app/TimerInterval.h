#pragma once
// Periods of the main thread's timers: the event server's timers fire once, so a periodic
// handler arms the next one as the first thing it does when it fires.
#include <cstdint>

namespace tarn {

class IEventCallback;

// `count` units of `unit_ms` milliseconds, kept within what a timer can hold (1 ms up to
// INT32_MAX ms).
int32_t timer_interval_ms(int64_t count, int64_t unit_ms);

// Registers `handler` for one time-out after `interval_ms`; false (logged) when the handler has
// no event server or the server refuses.
bool rearm_timer(IEventCallback& handler, int32_t interval_ms);

}  // namespace tarn
