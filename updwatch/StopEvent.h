#pragma once
// The update monitor's stop event: signalled while the service is to keep running, reset by the
// control handler to end the update loop. The loop sleeps on it, so a stop is seen at once
// rather than after the rest of a one-second sleep.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarn {

class StopEvent {
public:
    StopEvent() = default;
    StopEvent(const StopEvent&) = delete;
    StopEvent& operator=(const StopEvent&) = delete;

    bool signalled() const;
    // Asks the loop to end; wakes every sleeper.
    void reset();
    // Sleeps up to `timeout` while signalled; returns signalled() at the end.
    bool sleep_while_signalled(std::chrono::milliseconds timeout);

private:
    mutable std::mutex m_lock;  // guards m_signalled
    std::condition_variable m_changed;
    bool m_signalled = true;
};

}  // namespace tarn
