#pragma once
// Ends the sleep of a request held back by a speed limit on the millisecond. The event loop's
// socket time-outs have the one-second grain of the application clock, so a held-back request
// left to them could only go at a whole second, and a capped peer would get its cap in bursts
// once a second, up to a second late. A millisecond timer of the loop (run_after) wakes each
// sleeping session at the time its caller scheduled instead; the loop's time-out stays
// registered too. Main thread only.
#include <cstdint>
#include <functional>
#include <unordered_map>

namespace tarn {

class IOEventServer;

class HeldRequestWakeups {
public:
    // `wake` is called with the socket whose sleep is over.
    HeldRequestWakeups(IOEventServer& server, std::function<void(int fd)> wake);
    ~HeldRequestWakeups();
    HeldRequestWakeups(const HeldRequestWakeups&) = delete;
    HeldRequestWakeups& operator=(const HeldRequestWakeups&) = delete;

    // Wakes `fd` `delay_ms` from now, in place of an earlier wake of it.
    void schedule(int fd, int delay_ms);
    // The socket no longer sleeps (it was woken otherwise, or it is being closed).
    void cancel(int fd);
    size_t pending() const { return m_timers.size(); }

private:
    IOEventServer& m_server;
    std::function<void(int)> m_wake;
    std::unordered_map<int, uint64_t> m_timers;  // socket -> the loop's timer
};

}  // namespace tarn
