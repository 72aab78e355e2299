#pragma once
// Ends the sleep of a request held back by a speed limit on the millisecond. The event loop's
// own time-outs have the one-second grain of the application clock, so a held-back request
// left to them could only go at a whole second, and a capped peer would get its cap in bursts
// once a second, up to a second late. A timer descriptor in the event loop wakes each sleeping
// session at the time its caller scheduled instead; the loop's time-out stays registered too
// and wakes it should the timer be unavailable. Main thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>

#include "distserver/event/IEventCallback.h"

namespace tarn {

class HeldRequestWakeups : public DefaultEventCallBack {
public:
    // `wake` is called with the socket whose sleep is over.
    HeldRequestWakeups(IOEventServer& server, std::function<void(int fd)> wake);
    ~HeldRequestWakeups() override;
    HeldRequestWakeups(const HeldRequestWakeups&) = delete;
    HeldRequestWakeups& operator=(const HeldRequestWakeups&) = delete;

    // Wakes `fd` `delay_ms` from now, in place of an earlier wake of it. False when no timer
    // descriptor could be had (the loop's own time-out is then all there is).
    bool schedule(int fd, int delay_ms);
    // The socket no longer sleeps (it was woken otherwise, or it is being closed).
    void cancel(int fd);
    size_t pending() const { return m_by_fd.size(); }

    // The timer descriptor fired: wakes every socket whose time has come.
    int handle_read(int fd, event_info* info) override;

private:
    bool open_timer();
    void arm_timer();

    IOEventServer& m_server;
    std::function<void(int)> m_wake;
    int m_timer_fd = -1;                 // -1: none could be had
    bool m_registered = false;           // with the event loop
    std::multimap<uint64_t, int> m_due;  // steady µs → socket
    std::unordered_map<int, std::multimap<uint64_t, int>::iterator> m_by_fd;
};

}  // namespace tarn
