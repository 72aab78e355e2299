/*
 * Keeps a rolling window of samples: start() takes the first one and arms the timer, each time-out
 * re-arms before sampling, and add() drops the oldest beyond kMaxSamples.
 */
#include "distserver/app/StatusHistory.h"

#include "distserver/app/TimerInterval.h"
#include "distserver/event/IOEventServer.h"

namespace tarn {

bool StatusHistory::start(IOEventServer& server) {
    add(m_take());
    event_info info;
    info.timeout = kIntervalMs;
    info.callback = this;
    return server.add_timer(&info);
}

void StatusHistory::handle_timeout(int, event_info*) {
    rearm_timer(*this, kIntervalMs);
    add(m_take());
}

void StatusHistory::add(const StatusSample& sample) {
    m_samples.push_back(sample);
    while (m_samples.size() > kMaxSamples)
        m_samples.pop_front();
}

}  // namespace tarn
