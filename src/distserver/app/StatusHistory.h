#pragma once
// The last hour of the status page's figures: a sample a minute of the upload and connection
// counters and the sessions open, taken by a main-thread timer, so that the page shows
// throughput and peers over the hour even when it was opened a moment ago.
#include <cstdint>
#include <deque>
#include <functional>

#include "distserver/event/IEventCallback.h"

namespace tarn {

struct StatusSample {
    uint64_t at_ms = 0;  // steady clock
    uint64_t upload_bytes = 0;
    uint64_t sessions = 0;
    uint64_t hub_connects_ok = 0;
    uint64_t hub_connects_failed = 0;
};

class StatusHistory : public DefaultEventCallBack {
public:
    static constexpr int32_t kIntervalMs = 60 * 1000;
    // Sixty intervals: an hour.
    static constexpr size_t kMaxSamples = 61;

    explicit StatusHistory(std::function<StatusSample()> take) : m_take(std::move(take)) {}

    // Takes a sample now and arms the timer of the next one on `server`; false when it cannot.
    bool start(IOEventServer& server);
    void handle_timeout(int fd, event_info* info) override;

    // Keeps the newest kMaxSamples.
    void add(const StatusSample& sample);
    const std::deque<StatusSample>& samples() const { return m_samples; }

private:
    std::function<StatusSample()> m_take;
    std::deque<StatusSample> m_samples;  // main thread only, oldest first
};

}  // namespace tarn
