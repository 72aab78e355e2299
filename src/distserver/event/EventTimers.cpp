/*
 * Keeps the event loop's one-shot timers in a list that is scanned on each call to fire_due. Also
 * supplies the steady-clock readings and the pass-end log line the loop uses.
 */
#include "distserver/event/EventTimers.h"

#include <chrono>
#include <iterator>

namespace tarn {

bool EventTimers::add(const event_info* info, int64_t now, IOEventServer* server) {
    if (info == nullptr || info->callback == nullptr || info->timeout < 1) {
        return false;
    }
    info->callback->set_event_server(server);
    m_timers.push_back(Entry{*info, now});
    return true;
}

void EventTimers::fire_due(int64_t now) {
    std::list<Entry> due;
    for (auto it = m_timers.begin(); it != m_timers.end();) {
        auto next = std::next(it);
        // The strict start_time < now keeps a timer from firing in the millisecond it was added;
        // added at 5000 with timeout 2000, it fires on the first scan at 7000 or later.
        if (it->start_time < now && now - it->start_time >= it->info.timeout) {
            // splice relinks the node into `due` and unlinks it from m_timers, which is why `next`
            // is taken before it.
            due.splice(due.end(), m_timers, it);
        }
        it = next;
    }
    for (Entry& timer : due) {
        timer.info.callback->handle_timeout(0, &timer.info);
    }
}

int64_t steady_clock_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t steady_clock_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t steady_seconds_ms() {
    // Integer division truncates: 12345 ms gives 12000.
    return steady_clock_ms() / 1000 * 1000;
}

void log_event_pass(log4cplus::Logger& logger, int ready, int handled, int64_t elapsed) {
    if (elapsed <= kSlowEventPassMs) {
        if (ready > 0) {
            LOG4CPLUS_DEBUG(logger,
                            "<<< Total " << handled << " events  checked in " << elapsed << " ms.");
        }
    } else {
        LOG4CPLUS_WARN(logger,
                       "Total " << handled << " events  checked, takes " << elapsed << " ms.");
    }
}

}  // namespace tarn
