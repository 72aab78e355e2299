#pragma once
// select()-based event server with a fixed table of 64 sockets and a list of one-shot timers.
#include <sys/select.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <unordered_map>

#include "distserver/event/EventTimers.h"
#include "distserver/event/IOEventServer.h"

namespace tarn {

class SelectEventServer : public IOEventServer {
public:
    static constexpr int kMaxEvents = 64;
    static constexpr int kSelectTimeoutUs = 100000;

    // Millisecond clock.
    using Clock = std::function<int64_t()>;

    // `now_ms` drives timers, registrations and idle checks: the application's steady clock in
    // whole seconds; empty means a steady clock of that grain. `pass_ms` measures how long a
    // pass took, for the slow-pass warning; empty means the steady clock in milliseconds, as a
    // whole-second clock would make every pass take 0 or 1000 ms.
    explicit SelectEventServer(Clock now_ms = {}, Clock pass_ms = {});

    bool add_event(int fd, int event_type, const event_info* info) override;
    bool add_timer(const event_info* info) override;
    bool del_event(int fd, int event_type) override;
    bool notify_fd_closed(int fd) override;
    void run() override;
    void exit_loop() override { m_exit = true; }

    // One pass of the loop: wait up to the select time-out, fire due timers, dispatch every
    // registered socket. Returns the number of entries checked, or -1 when select failed for
    // a reason other than an interruption (the loop then ends).
    int process_events();

    int registered_count() const { return m_max_poll_index; }
    // Poll index of a registered socket, -1 when it is not registered.
    int index_of(int fd) const;
    size_t timer_count() const { return m_timers.size(); }

private:
    struct PollEntry {
        event_info info;
        int fd = -1;
        int select_event = 0;
        bool persist = false;
        bool in_use = false;
        int64_t start_time = 0;
    };

    bool remove_event(int index, int event_type, bool force);
    bool handle_event(int index);
    void log_poll_list(const char* prefix) const;

    Clock m_now_ms;
    Clock m_pass_ms;

    int m_max_poll_index = 0;  // entries 0 .. m_max_poll_index-1 are used, without gaps
    fd_set m_read_set;
    fd_set m_write_set;
    fd_set m_except_set;
    fd_set m_work_read_set;
    fd_set m_work_write_set;
    fd_set m_work_except_set;
    PollEntry m_entries[kMaxEvents];
    std::unordered_map<int, int> m_fd_index;
    int m_snapshot_fds[kMaxEvents] = {};
    int m_snapshot_count = 0;
    EventTimers m_timers;
    std::atomic<bool> m_exit{false};  // written by any thread, read by the loop once a pass
};

}  // namespace tarn
