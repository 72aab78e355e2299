#pragma once
// The main thread's event loop. It owns the registrations (the checks of add_event, the merge
// of a second registration, read before write before error, persistence, one-shot removal),
// their idle deadlines, the one-shot timers, the clock they run on, and run/exit; how it waits
// for its sockets is a private poller of one mechanism (Poller.h), select or epoll. Other
// threads hand it work as tasks (post): a list under a lock and one event descriptor, written
// only when no wake-up is pending, which the loop drains in one go.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/UniqueFd.h"
#include "distserver/event/EventTimers.h"
#include "distserver/event/IOEventServer.h"

namespace tarn {

class Poller;
struct PollerReady;

class EventLoop final : public IOEventServer {
public:
    enum class Mechanism { Select, Epoll };
    // Longest wait for sockets, so that timers and idle deadlines are looked at this often.
    static constexpr int kWaitTimeoutMs = 100;

    // Millisecond clock.
    using Clock = std::function<int64_t()>;

    // `now_ms` drives timers, registrations and idle checks: the application's steady clock in
    // whole seconds; empty means a steady clock of that grain. `pass_ms` measures how long a
    // pass took, for the slow-pass warning; empty means the steady clock in milliseconds, as a
    // whole-second clock would make every pass take 0 or 1000 ms.
    explicit EventLoop(Mechanism mechanism, Clock now_ms = {}, Clock pass_ms = {});
    ~EventLoop() override;
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // False when the mechanism could not be had (no epoll instance); nothing can be registered.
    bool valid() const { return static_cast<bool>(m_poller); }
    // "select" or "epoll"; empty when not valid.
    const char* mechanism() const;

    bool add_event(int fd, int event_type, const event_info* info) override;
    bool add_timer(const event_info* info) override;
    bool del_event(int fd, int event_type) override;
    bool notify_fd_closed(int fd) override;
    void run() override;
    void exit_loop() override;
    void post(std::function<void()> task) override;
    uint64_t run_after(int delay_ms, std::function<void()> task) override;
    void cancel_timer(uint64_t id) override;

    // One pass: flush the registrations' changes to the poller, wait up to 100 ms (less when a
    // millisecond timer is due sooner), fire due timers, dispatch the ready sockets, run the
    // posted tasks, then the idle time-outs. Returns the number of socket events dispatched, or
    // -1 when waiting failed for a reason other than an interruption (the loop then ends).
    int process_events();

    int registered_count() const { return m_registered; }
    bool is_registered(int fd) const { return find(fd) != nullptr; }
    size_t timer_count() const { return m_timers.size(); }

private:
    using Deadlines = std::multimap<int64_t, int>;  // idle deadline (ms) -> socket

    struct Entry {
        event_info info;
        int select_event = 0;  // EV_READ / EV_WRITE still wanted
        bool persist = false;
        bool in_use = false;
        bool watched = false;     // the poller holds the socket, perhaps lagging behind (dirty)
        bool dirty = false;       // the poller is told before the next wait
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
    bool watch(int fd, Entry& entry);
    void mark_dirty(int fd, Entry& entry);
    void flush_dirty();
    void set_deadline(int fd, Entry& entry);
    void clear_deadline(Entry& entry);
    // Clears bits (one-shot removal, del_event); removes the entry when `force` or when the
    // last bit went.
    void remove_bits(int fd, Entry& entry, int event_type, bool force);
    void remove_entry(Entry& entry);
    void dispatch(int fd, Entry& entry, int events);
    int dispatch_ready();
    int dispatch_idle_timeouts(int64_t now);
    void wake();
    void run_posted();
    int wait_timeout_ms() const;
    void fire_millisecond_timers();

    std::unique_ptr<Poller> m_poller;
    Clock m_now_ms;
    Clock m_pass_ms;

    std::vector<Entry> m_entries;  // indexed by socket number
    int m_registered = 0;
    uint32_t m_generation = 0;
    uint64_t m_pass = 0;
    Deadlines m_deadlines;
    std::vector<int> m_dirty;
    std::vector<PollerReady> m_ready;
    std::vector<Due> m_due;  // idle time-outs of the current pass
    EventTimers m_timers;
    // Millisecond timers: (due on the steady clock in µs, id) -> task, and id -> due.
    std::map<std::pair<int64_t, uint64_t>, std::function<void()>> m_ms_timers;
    std::unordered_map<uint64_t, int64_t> m_ms_timer_due;
    uint64_t m_last_timer_id = 0;
    std::atomic<bool> m_exit{false};  // written by any thread, read by the loop once a pass

    UniqueFd m_wake_fd;    // eventfd, written by any thread; -1: tasks are looked for every pass
    bool m_woken = false;  // the wake descriptor was ready in this pass
    std::mutex m_posted_lock;
    std::vector<std::function<void()>> m_posted;  // under m_posted_lock
    bool m_wake_pending = false;  // under m_posted_lock: written since the loop last took the list
    std::vector<std::function<void()>> m_running;  // loop thread only; reused for its capacity
};

}  // namespace tarn
