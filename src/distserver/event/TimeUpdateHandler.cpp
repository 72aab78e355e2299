/*
 * Clock-timer callback: each expiry re-registers a 1000 ms timer for itself through add_event with
 * fd 0, then refreshes the shared AppClock; after a failed re-arm no further refresh comes.
 */
#include "distserver/event/TimeUpdateHandler.h"

#include "common/AppClock.h"
#include "common/Logging.h"
#include "distserver/event/IOEventServer.h"

TARN_CLASS_LOGGER(TimeUpdateHandler)

namespace tarn {

void TimeUpdateHandler::handle_timeout(int, event_info*) {
    LOG4CPLUS_INFO(logger(), "current time updated now.");
    event_info next;
    next.timeout = kIntervalMs;
    next.callback = this;
    if (get_event_server() == nullptr || !get_event_server()->add_event(0, 0, &next)) {
        LOG4CPLUS_ERROR(logger(), "failed to re-arm the clock timer");
    }
    m_clock.refresh();
}

}  // namespace tarn
