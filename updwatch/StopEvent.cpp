/*
 * Keeps the stop flag under one mutex; reset clears it before waking every sleeper, whose wait
 * ends as soon as its predicate reads the flag false.
 */
#include "updwatch/StopEvent.h"

namespace tarn {

bool StopEvent::signalled() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_signalled;
}

void StopEvent::reset() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_signalled = false;
    }
    m_changed.notify_all();
}

bool StopEvent::sleep_while_signalled(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(m_lock);
    m_changed.wait_for(guard, timeout, [this] { return !m_signalled; });
    return m_signalled;
}

}  // namespace tarn
