#pragma once
// epoll-based event server: the select server's semantics (registration merge, read before
// write before error, persistence, one-shot removal, idle time-outs, one-shot timers) without
// its 64-socket table. The number of sockets is bounded only by the open-file limit.
#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "common/UniqueFd.h"
#include "distserver/event/EventTimers.h"
#include "distserver/event/IOEventServer.h"

namespace tarn {

class EpollEventServer : public IOEventServer {
public:
    static constexpr int kWaitTimeoutMs = 100;
    // Ready sockets taken per wait; more stay ready (level-triggered) and come in the next pass.
    static constexpr int kMaxEventsPerWait = 1024;

    // Millisecond clock.
    using Clock = std::function<int64_t()>;

    // `now_ms` drives timers, registrations and idle checks: the application's steady clock in
    // whole seconds; empty means a steady clock of that grain. `pass_ms` measures how long a
    // pass took, for the slow-pass warning; empty means the steady clock in milliseconds, as a
    // whole-second clock would make every pass take 0 or 1000 ms.
    explicit EpollEventServer(Clock now_ms = {}, Clock pass_ms = {});
    ~EpollEventServer() override;
    EpollEventServer(const EpollEventServer&) = delete;
    EpollEventServer& operator=(const EpollEventServer&) = delete;

    // False when the kernel refused an epoll instance; nothing can be registered then.
    bool valid() const { return static_cast<bool>(m_epoll_fd); }

    bool add_event(int fd, int event_type, const event_info* info) override;
    bool add_timer(const event_info* info) override;
    bool del_event(int fd, int event_type) override;
    bool notify_fd_closed(int fd) override;
    void run() override;
    void exit_loop() override { m_exit = true; }

    // One pass of the loop: wait up to 100 ms, fire due timers, dispatch the ready sockets,
    // then the idle time-outs. Returns the number of events dispatched, or -1 when waiting
    // failed for a reason other than an interruption (the loop then ends).
    int process_events();

    int registered_count() const { return m_registered; }
    bool is_registered(int fd) const;
    size_t timer_count() const { return m_timers.size(); }

private:
    using Deadlines = std::multimap<int64_t, int>;  // idle deadline (ms) -> socket

    struct Entry {
        event_info info;
        int select_event = 0;  // EV_READ / EV_WRITE still wanted
        bool persist = false;
        bool in_use = false;
        // Out of the kernel set until its next registration: the socket reported a condition
        // (hang-up, error) that none of its wanted events covers, and would otherwise report it
        // on every wait.
        bool parked = false;
        bool dirty = false;        // the kernel set lags behind; synced before the next wait
        uint32_t kernel_mask = 0;  // what the kernel set holds for this socket (0: absent)
        // A one-shot registration is one-shot in the kernel too (EPOLLONESHOT): once it has
        // reported an event the kernel holds it disarmed, so a registration that lapses costs
        // no system call and the next one is a modification rather than an addition.
        bool kernel_fired = false;
        uint64_t armed_pass = 0;  // pass in which the kernel set was last told of this socket
        uint32_t generation = 0;  // tells a new registration of a reused number from the old
        uint64_t added_pass = 0;  // pass in which this registration was made
        uint64_t io_pass = 0;     // last pass that dispatched a socket event to it
        int64_t start_time = 0;
        bool has_deadline = false;
        Deadlines::iterator deadline;
    };
    struct Due {
        int fd;
        uint32_t generation;
    };

    Entry* find(int fd);
    const Entry* find(int fd) const;
    static uint32_t wanted_mask(const Entry& entry);
    // Brings the kernel set in line with the entry; false when the kernel refused. `force`
    // passes the entry's mask and identity to the kernel even when the mask looks unchanged,
    // and takes a socket nothing waits for out of the kernel set even when it is disarmed.
    bool sync_kernel(int fd, Entry& entry, bool force = false);
    void mark_dirty(int fd, Entry& entry);
    void flush_dirty();
    void set_deadline(int fd, Entry& entry);
    void clear_deadline(Entry& entry);
    // Clears bits (one-shot removal, del_event); removes the entry when `force` or when the
    // last bit went. Returns true when the entry was removed.
    bool remove_bits(int fd, Entry& entry, int event_type, bool force);
    void remove_entry(Entry& entry);
    void dispatch(int fd, Entry& entry, int events);
    int dispatch_ready(const epoll_event* ready, int count);
    int dispatch_idle_timeouts(int64_t now);

    Clock m_now_ms;
    Clock m_pass_ms;
    UniqueFd m_epoll_fd;

    std::vector<Entry> m_entries;  // indexed by socket number
    int m_registered = 0;
    uint32_t m_generation = 0;
    uint64_t m_pass = 0;
    Deadlines m_deadlines;
    std::vector<int> m_dirty;
    std::vector<epoll_event> m_ready;
    std::vector<Due> m_due;  // idle time-outs of the current pass
    EventTimers m_timers;
    std::atomic<bool> m_exit{false};  // written by any thread, read by the loop once a pass
};

}  // namespace tarn
