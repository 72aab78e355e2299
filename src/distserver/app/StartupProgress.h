#pragma once
// Tells the service manager how a long start-up goes: while it lives, a thread looks at the
// catalogue's scan progress every period and, when it moved, sends the new status text with an
// extension of the start time-out. A load that makes progress is never killed for taking long;
// one that stops making progress runs out of time.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "common/scanstat.h"

namespace tarn {

class StartupProgress {
public:
    // `extend`: how long each sign of progress lets the start go on from then.
    StartupProgress(const scanstat& progress, std::chrono::milliseconds period,
                    std::chrono::microseconds extend);
    ~StartupProgress();
    StartupProgress(const StartupProgress&) = delete;
    StartupProgress& operator=(const StartupProgress&) = delete;

    // "hashing 3 of 120 films (big.mkv, 7 of 40 blocks)"; empty before the load has begun.
    static std::string status_text(const ScanStatRecord& record);

private:
    void run();

    const scanstat& m_progress;
    const std::chrono::milliseconds m_period;
    const std::chrono::microseconds m_extend;
    std::mutex m_lock;  // guards m_done
    std::condition_variable m_wake;
    bool m_done = false;
    std::thread m_thread;  // last: it starts once everything above is set
};

}  // namespace tarn
