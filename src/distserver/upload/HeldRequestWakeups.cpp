/*
 * Keeps at most one pending loop timer per socket: schedule replaces any earlier one, and cancel
 * or the destructor cancels what is left.
 */
#include "distserver/upload/HeldRequestWakeups.h"

#include "distserver/event/IOEventServer.h"

namespace tarn {

HeldRequestWakeups::HeldRequestWakeups(IOEventServer& server, std::function<void(int)> wake)
    : m_server(server), m_wake(std::move(wake)) {}

HeldRequestWakeups::~HeldRequestWakeups() {
    for (const auto& [fd, timer] : m_timers) {
        m_server.cancel_timer(timer);
    }
}

void HeldRequestWakeups::schedule(int fd, int delay_ms) {
    cancel(fd);
    m_timers[fd] = m_server.run_after(delay_ms, [this, fd] {
        // Erased before the wake, so a schedule made inside m_wake keeps its new entry.
        m_timers.erase(fd);
        m_wake(fd);  // may schedule the socket again
    });
}

void HeldRequestWakeups::cancel(int fd) {
    auto it = m_timers.find(fd);
    if (it != m_timers.end()) {
        m_server.cancel_timer(it->second);
        m_timers.erase(it);
    }
}

}  // namespace tarn
