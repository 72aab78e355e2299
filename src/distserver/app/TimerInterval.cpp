/*
 * Helpers for one-shot timers: a period that fits an int32 millisecond time-out, and
 * re-registering a handler on its own event server.
 */
#include "distserver/app/TimerInterval.h"

#include <algorithm>
#include <limits>

#include "common/Logging.h"
#include "distserver/event/IOEventServer.h"

TARN_CLASS_LOGGER(TimerInterval)

namespace tarn {

int32_t timer_interval_ms(int64_t count, int64_t unit_ms) {
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    if (count < 1 || unit_ms < 1)
        return 1;
    // Checked before multiplying so count * unit_ms cannot overflow: with unit_ms 1000, any count
    // above 2147483 yields INT32_MAX.
    if (count > kMax / unit_ms)
        return static_cast<int32_t>(kMax);
    return static_cast<int32_t>(std::max<int64_t>(count * unit_ms, 1));
}

bool rearm_timer(IEventCallback& handler, int32_t interval_ms) {
    IOEventServer* server = handler.get_event_server();
    event_info next;
    next.timeout = interval_ms;
    next.callback = &handler;
    if (server == nullptr || !server->add_timer(&next)) {
        LOG4CPLUS_ERROR(logger(),
                        "failed to register the next time-out of " << interval_ms << " ms");
        return false;
    }
    return true;
}

}  // namespace tarn
