#pragma once
// How the event loop waits: one small poller per mechanism (SelectPoller.cpp, EpollPoller.cpp),
// private to this library. The loop keeps the registrations, their idle deadlines and the
// timers; a poller only tells the kernel which sockets to watch for what, and reports which are
// ready. Loop thread only.
#include <memory>
#include <vector>

namespace tarn {

struct PollerReady {
    int fd;
    // EV_READ / EV_WRITE / EV_ERROR, each as select would report it, limited to what the socket
    // is watched for (the exceptional condition always is).
    int events;
};

class Poller {
public:
    using Ready = PollerReady;

    virtual ~Poller() = default;
    // Starts watching a socket the poller does not hold for `events` (EV_READ / EV_WRITE, none
    // for a socket that waits for its idle time-out only). `one_shot`: reported at most once
    // until modified again. False (logged) when the mechanism cannot take the socket.
    virtual bool add(int fd, int events, bool one_shot) = 0;
    // The same for a socket it holds; false (logged) when the kernel refused.
    virtual bool modify(int fd, int events, bool one_shot) = 0;
    // Stops watching. `closing`: the socket is about to be closed, so nothing of it may stay in
    // the kernel under a number that will soon mean another socket.
    virtual void remove(int fd, bool closing) = 0;
    // Waits up to `timeout_ms` and replaces `ready` with the sockets that are. The number
    // ready, 0 after an interruption, -1 (logged) when waiting failed for good.
    virtual int poll(int timeout_ms, std::vector<Ready>& ready) = 0;
    virtual const char* name() const = 0;
};

std::unique_ptr<Poller> make_select_poller();
// Null (logged) when the kernel gives no epoll instance.
std::unique_ptr<Poller> make_epoll_poller();

}  // namespace tarn
