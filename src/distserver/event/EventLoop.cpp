#include "distserver/event/EventLoop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/Logging.h"
#include "distserver/event/Poller.h"

TARN_CLASS_LOGGER(EventLoop)

namespace tarn {

EventLoop::EventLoop(Mechanism mechanism, Clock now_ms, Clock pass_ms)
    : m_poller(mechanism == Mechanism::Epoll ? make_epoll_poller() : make_select_poller()),
      m_now_ms(now_ms ? std::move(now_ms) : Clock(steady_seconds_ms)),
      m_pass_ms(pass_ms ? std::move(pass_ms) : Clock(steady_clock_ms)),
      m_wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    // The wake descriptor takes one of the select poller's 64 places, made while descriptor
    // numbers are low.
    if (!m_wake_fd || (m_poller && !m_poller->add(m_wake_fd.get(), EV_READ, false))) {
        LOG4CPLUS_WARN(logger(), "no wake descriptor (errno="
                                     << errno << "): posted tasks wait for the next pass");
        m_wake_fd.reset();
    }
}

EventLoop::~EventLoop() = default;

const char* EventLoop::mechanism() const {
    return m_poller ? m_poller->name() : "";
}

EventLoop::Entry* EventLoop::find(int fd) {
    if (fd < 0 || static_cast<size_t>(fd) >= m_entries.size() || !m_entries[fd].in_use) {
        return nullptr;
    }
    return &m_entries[fd];
}

const EventLoop::Entry* EventLoop::find(int fd) const {
    return const_cast<EventLoop*>(this)->find(fd);
}

bool EventLoop::watch(int fd, Entry& entry) {
    const bool known = entry.watched;
    entry.watched = known ? m_poller->modify(fd, entry.select_event, !entry.persist)
                          : m_poller->add(fd, entry.select_event, !entry.persist);
    return entry.watched;
}

void EventLoop::mark_dirty(int fd, Entry& entry) {
    if (!entry.dirty) {
        entry.dirty = true;
        m_dirty.push_back(fd);
    }
}

void EventLoop::flush_dirty() {
    // Changes reach the poller here rather than at once: a handler usually registers its
    // socket again within the same callback, and then the kernel set needs no change at all.
    for (int fd : m_dirty) {
        Entry& entry = m_entries[fd];
        entry.dirty = false;
        if (entry.in_use) {
            if (!watch(fd, entry)) {
                // Without the poller's reports only the idle time-out can still end it.
                LOG4CPLUS_WARN(logger(), "fd " << fd << " waits for its time-out only");
            }
        } else if (entry.watched) {
            m_poller->remove(fd, false);
            entry.watched = false;
        }
    }
    m_dirty.clear();
}

void EventLoop::set_deadline(int fd, Entry& entry) {
    clear_deadline(entry);
    if (entry.info.timeout >= 1) {
        entry.deadline = m_deadlines.emplace(entry.start_time + entry.info.timeout, fd);
        entry.has_deadline = true;
    }
}

void EventLoop::clear_deadline(Entry& entry) {
    if (entry.has_deadline) {
        m_deadlines.erase(entry.deadline);
        entry.has_deadline = false;
    }
}

bool EventLoop::add_event(int fd, int event_type, const event_info* info) {
    if (fd < 0) {
        // A negative descriptor can only come from a failed socket call upstream.
        LOG4CPLUS_WARN(logger(), "fd is NULL!!" << fd);
        return false;
    }
    if (fd == 0) {
        return add_timer(info);
    }
    if (info == nullptr || info->callback == nullptr) {
        LOG4CPLUS_WARN(logger(), "Parameter event_info is NULL!!");
        return false;
    }
    if ((event_type & (EV_READ | EV_WRITE | EV_PERSIST)) == 0 && info->timeout < 1) {
        LOG4CPLUS_WARN(logger(), "Invalid parameter: event_type is "
                                     << event_type << " and timeout = " << info->timeout);
        return false;
    }
    if (!m_poller) {
        LOG4CPLUS_ERROR(logger(), "no event poller, fd " << fd << " refused");
        return false;
    }

    const int select_event = event_type & (EV_READ | EV_WRITE);
    if (static_cast<size_t>(fd) >= m_entries.size()) {
        m_entries.resize(std::max<size_t>(static_cast<size_t>(fd) + 1, m_entries.size() * 2));
    }
    Entry& entry = m_entries[fd];
    const bool merge = entry.in_use;
    entry.persist = (event_type & EV_PERSIST) != 0;
    if (merge) {
        entry.select_event |= select_event;
        LOG4CPLUS_DEBUG(logger(),
                        "select_event=" << entry.select_event << " after merge  for fd=" << fd);
        mark_dirty(fd, entry);
    } else {
        entry.select_event = select_event;
        // Possibly a new socket under the number of a closed one: the poller is told at once,
        // and so learns its identity, and nothing still reported for the old one reaches it.
        const bool lapsed = entry.watched;  // still held by the poller, not yet told
        entry.watched = false;
        if (!watch(fd, entry)) {
            // The caller closes a socket it could not register.
            if (lapsed) {
                m_poller->remove(fd, false);
            }
            entry.select_event = 0;
            entry.persist = false;
            return false;
        }
        entry.generation = ++m_generation;
        entry.added_pass = m_pass;
        entry.io_pass = 0;
        entry.in_use = true;
        ++m_registered;
    }
    entry.info = *info;
    entry.start_time = info->timeout >= 1 ? m_now_ms() : 0;
    set_deadline(fd, entry);
    LOG4CPLUS_DEBUG(logger(), "fd " << fd << " added to poll, select_event=" << entry.select_event);
    info->callback->set_event_server(this);
    return true;
}

bool EventLoop::add_timer(const event_info* info) {
    return m_timers.add(info, m_now_ms(), this);
}

bool EventLoop::del_event(int fd, int event_type) {
    if (fd <= 0) {
        LOG4CPLUS_WARN(logger(), "Invalid parameter(del_event): fd is " << fd);
        return false;
    }
    Entry* entry = find(fd);
    if (entry == nullptr) {
        if (m_registered > 0) {
            LOG4CPLUS_WARN(logger(), "del_event on fd=" << fd << ", but no such fd found.");
        }
        return false;
    }
    // False from here only means the entry still waits for its other event.
    remove_bits(fd, *entry, event_type, false);
    return true;
}

bool EventLoop::notify_fd_closed(int fd) {
    LOG4CPLUS_DEBUG(logger(), "notify_fd_closed() called on fd=" << fd);
    if (!m_poller) {
        return false;
    }
    Entry* entry = find(fd);
    if (entry != nullptr) {
        LOG4CPLUS_INFO(logger(), "fd " << fd << " is registered when notify_fd_closed() called");
        remove_entry(*entry);
    }
    // At once, and even for a registration that already went: a lapsed one-shot one may still
    // linger in the kernel set, and a copy of the socket held elsewhere would keep it there
    // under a number that no longer means it.
    m_poller->remove(fd, true);
    if (fd >= 0 && static_cast<size_t>(fd) < m_entries.size()) {
        m_entries[fd].watched = false;
    }
    return entry != nullptr;
}

void EventLoop::remove_bits(int fd, Entry& entry, int event_type, bool force) {
    if (!force) {
        const int prev = entry.select_event;
        entry.select_event &= ~(event_type & (EV_READ | EV_WRITE));
        if (entry.select_event != prev) {
            mark_dirty(fd, entry);
        }
        if (prev == 0 || entry.select_event != 0) {
            return;
        }
        LOG4CPLUS_DEBUG(logger(), "fd " << fd << " should removed now (event_type=" << event_type
                                        << ", prev_event=" << prev << ").");
    }
    remove_entry(entry);
    mark_dirty(fd, entry);
}

void EventLoop::remove_entry(Entry& entry) {
    clear_deadline(entry);
    entry.in_use = false;
    entry.select_event = 0;
    entry.persist = false;
    entry.info = event_info{};
    --m_registered;
}

void EventLoop::exit_loop() {
    m_exit = true;
    wake();
}

void EventLoop::wake() {
    if (!m_wake_fd) {
        return;
    }
    const uint64_t one = 1;
    ssize_t n;
    do {
        n = ::write(m_wake_fd.get(), &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

void EventLoop::post(std::function<void()> task) {
    bool wake_now;
    {
        std::lock_guard<std::mutex> hold(m_posted_lock);
        m_posted.push_back(std::move(task));
        wake_now = !m_wake_pending;
        m_wake_pending = true;
    }
    if (wake_now) {
        wake();
    }
}

void EventLoop::run_posted() {
    // The counter is reset before the list is taken: a task posted after the take finds no
    // wake-up pending and writes the descriptor again, so none waits for an unrelated event.
    if (m_wake_fd) {
        uint64_t count;
        while (::read(m_wake_fd.get(), &count, sizeof count) < 0 && errno == EINTR) {
        }
    }
    {
        std::lock_guard<std::mutex> hold(m_posted_lock);
        m_running.swap(m_posted);
        m_wake_pending = false;
    }
    for (std::function<void()>& task : m_running) {
        task();
    }
    m_running.clear();
}

uint64_t EventLoop::run_after(int delay_ms, std::function<void()> task) {
    const int64_t due = steady_clock_us() + static_cast<int64_t>(std::max(delay_ms, 0)) * 1000;
    const uint64_t id = ++m_last_timer_id;
    m_ms_timers.emplace(std::make_pair(due, id), std::move(task));
    m_ms_timer_due.emplace(id, due);
    return id;
}

void EventLoop::cancel_timer(uint64_t id) {
    auto it = m_ms_timer_due.find(id);
    if (it != m_ms_timer_due.end()) {
        m_ms_timers.erase(std::make_pair(it->second, id));
        m_ms_timer_due.erase(it);
    }
}

int EventLoop::wait_timeout_ms() const {
    if (m_ms_timers.empty()) {
        return kWaitTimeoutMs;
    }
    const int64_t left_us = m_ms_timers.begin()->first.first - steady_clock_us();
    // Rounded up: a wait that ends early only costs another pass.
    return static_cast<int>(std::clamp<int64_t>((left_us + 999) / 1000, 0, kWaitTimeoutMs));
}

void EventLoop::fire_millisecond_timers() {
    const int64_t now = steady_clock_us();
    // One at a time: a timer may cancel another that is due as well.
    while (!m_ms_timers.empty() && m_ms_timers.begin()->first.first <= now) {
        auto node = m_ms_timers.extract(m_ms_timers.begin());
        m_ms_timer_due.erase(node.key().second);
        node.mapped()();
    }
}

void EventLoop::run() {
    while (!m_exit) {
        if (process_events() < 0) {
            break;
        }
    }
    if (m_exit) {
        LOG4CPLUS_WARN(logger(), "exit event loop requested by user!!");
    }
    LOG4CPLUS_WARN(logger(), "exit event loop requested by user 2!!");
}

int EventLoop::process_events() {
    if (!m_poller) {
        return -1;
    }
    flush_dirty();
    ++m_pass;
    const int ready = m_poller->poll(wait_timeout_ms(), m_ready);
    if (ready < 0) {
        return -1;
    }

    const int64_t pass_start = m_pass_ms();
    m_timers.fire_due(m_now_ms());
    fire_millisecond_timers();
    m_woken = false;
    int handled = dispatch_ready();
    if (m_woken || !m_wake_fd) {
        run_posted();
    }
    handled += dispatch_idle_timeouts(m_now_ms());

    log_event_pass(logger(), ready, handled, m_pass_ms() - pass_start);
    return handled;
}

int EventLoop::dispatch_ready() {
    int handled = 0;
    for (const PollerReady& ready : m_ready) {
        if (ready.fd == m_wake_fd.get()) {
            m_woken = true;
            continue;
        }
        Entry* entry = find(ready.fd);
        // Gone, or replaced by a socket registered under the same number after the wait.
        if (entry == nullptr || entry->added_pass == m_pass) {
            continue;
        }
        int events = 0;
        if ((entry->select_event & EV_READ) && (ready.events & EV_READ)) {
            events = EV_READ;
        } else if ((entry->select_event & EV_WRITE) && (ready.events & EV_WRITE)) {
            events = EV_WRITE;
        } else if (ready.events & EV_ERROR) {
            events = EV_ERROR;
        } else {
            continue;  // an earlier callback of this pass took the bit back
        }
        entry->io_pass = m_pass;
        dispatch(ready.fd, *entry, events);
        ++handled;
    }
    return handled;
}

int EventLoop::dispatch_idle_timeouts(int64_t now) {
    std::vector<Due>& due = m_due;
    due.clear();
    for (auto it = m_deadlines.begin(); it != m_deadlines.end() && it->first <= now; ++it) {
        due.push_back({it->second, m_entries[it->second].generation});
    }
    int handled = 0;
    for (const Due& d : due) {
        // Earlier callbacks of this pass may have removed or re-registered the socket.
        Entry* entry = find(d.fd);
        if (entry == nullptr || entry->generation != d.generation || entry->added_pass == m_pass ||
            entry->io_pass == m_pass || entry->info.timeout < 1 ||
            now - entry->start_time < entry->info.timeout) {
            continue;
        }
        LOG4CPLUS_DEBUG(logger(), "fd:" << d.fd << "timeout now:" << now << ", start_time"
                                        << entry->start_time
                                        << ", timeout value:" << entry->info.timeout);
        dispatch(d.fd, *entry, EV_TIMEOUT);
        ++handled;
    }
    return handled;
}

void EventLoop::dispatch(int fd, Entry& entry, int events) {
    LOG4CPLUS_DEBUG(logger(), "handle_event() for fd=" << fd << ", select_event=" << events);
    // The callbacks get a copy that outlives the registration if they remove it.
    event_info copy = entry.info;
    if (!entry.persist) {
        remove_bits(fd, entry, events, (events & (EV_ERROR | EV_TIMEOUT)) != 0);
    }
    IEventCallback* callback = copy.callback;
    if (events & EV_ERROR) {
        callback->handle_error(fd, &copy);
    } else if (events & EV_READ) {
        callback->handle_read(fd, &copy);
    } else if (events & EV_WRITE) {
        callback->handle_write(fd, &copy);
    }
    if (events & EV_TIMEOUT) {
        callback->handle_timeout(fd, &copy);
    }
}

}  // namespace tarn
