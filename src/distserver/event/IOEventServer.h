#pragma once
// The main thread's event server: sockets, one-shot timers and tasks, dispatched to their
// handlers on the thread that calls run(). EventServerFactory picks the mechanism.
#include <cstdint>
#include <functional>

#include "distserver/event/IEventCallback.h"

namespace tarn {

class IOEventServer {
public:
    virtual ~IOEventServer() = default;
    // Registers a socket for the bits of `event_type`; fd 0 means a timer (see add_timer).
    // Registering a socket again merges the bits and replaces the record.
    virtual bool add_event(int fd, int event_type, const event_info* info) = 0;
    // One-shot timer after info->timeout ms; a periodic handler adds itself again.
    virtual bool add_timer(const event_info* info) = 0;
    // Stops waiting for the read and/or write bits; the registration goes when none is left.
    virtual bool del_event(int fd, int event_type) = 0;
    // Drops a socket's registration entirely; callers call it before closing the socket.
    virtual bool notify_fd_closed(int fd) = 0;
    // The loop: returns after exit_loop() or when waiting for events fails for good.
    virtual void run() = 0;
    // Any thread.
    virtual void exit_loop() = 0;
    // Any thread: runs `task` on the loop's thread, after the sockets of the pass that sees it,
    // in the order tasks were posted. A task posted by a task runs on the next pass. Tasks
    // still waiting when the loop is destroyed are dropped unrun.
    virtual void post(std::function<void()> task) = 0;
    // Runs `task` once, `delay_ms` from now on the monotonic clock, to the millisecond: the
    // grain add_timer's whole-second clock cannot give. Timers due together run in the order
    // they were set. Returns the timer's id (never 0).
    virtual uint64_t run_after(int delay_ms, std::function<void()> task) = 0;
    // The timer does not run (nothing happens for an id that ran or is unknown).
    virtual void cancel_timer(uint64_t id) = 0;
};

}  // namespace tarn
