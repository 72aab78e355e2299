#pragma once
// The main thread's event server: sockets and one-shot timers, dispatched to IEventCallback
// handlers on the thread that calls run(). EventServerFactory picks the implementation.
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
    // The only call allowed from another thread.
    virtual void exit_loop() = 0;
};

}  // namespace tarn
