#include "distserver/event/EpollEventServer.h"

#include <algorithm>
#include <cerrno>

#include "common/Logging.h"

TARN_CLASS_LOGGER(EpollEventServer)

namespace tarn {

namespace {

// The conditions select() counts as readable, writable and exceptional, so that both servers
// report the same event for the same socket state.
constexpr uint32_t kReadSet = EPOLLIN | EPOLLRDNORM | EPOLLRDBAND | EPOLLHUP | EPOLLERR;
constexpr uint32_t kWriteSet = EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND | EPOLLERR;
constexpr uint32_t kExceptSet = EPOLLPRI;

uint64_t pack(int fd, uint32_t generation) {
    return (static_cast<uint64_t>(generation) << 32) | static_cast<uint32_t>(fd);
}

}  // namespace

EpollEventServer::EpollEventServer(Clock now_ms, Clock pass_ms)
    : m_now_ms(now_ms ? std::move(now_ms) : Clock(steady_seconds_ms)),
      m_pass_ms(pass_ms ? std::move(pass_ms) : Clock(steady_clock_ms)),
      m_epoll_fd(::epoll_create1(EPOLL_CLOEXEC)),
      m_ready(kMaxEventsPerWait) {
    if (!m_epoll_fd) {
        LOG4CPLUS_ERROR(logger(), "epoll_create1() failed, errno=" << errno);
    }
}

EpollEventServer::~EpollEventServer() = default;

EpollEventServer::Entry* EpollEventServer::find(int fd) {
    if (fd < 0 || static_cast<size_t>(fd) >= m_entries.size() || !m_entries[fd].in_use) {
        return nullptr;
    }
    return &m_entries[fd];
}

const EpollEventServer::Entry* EpollEventServer::find(int fd) const {
    return const_cast<EpollEventServer*>(this)->find(fd);
}

bool EpollEventServer::is_registered(int fd) const {
    return find(fd) != nullptr;
}

uint32_t EpollEventServer::wanted_mask(const Entry& entry) {
    if (!entry.in_use || entry.parked) {
        return 0;
    }
    uint32_t mask = EPOLLPRI;  // select keeps every socket in its exception set
    if (entry.select_event & EV_READ) {
        mask |= EPOLLIN;
    }
    if (entry.select_event & EV_WRITE) {
        mask |= EPOLLOUT;
    }
    if (!entry.persist) {
        mask |= EPOLLONESHOT;
    }
    return mask;
}

bool EpollEventServer::sync_kernel(int fd, Entry& entry, bool force) {
    const uint32_t wanted = wanted_mask(entry);
    const bool disarmed = entry.kernel_fired && (entry.kernel_mask & EPOLLONESHOT) != 0;
    if (wanted == entry.kernel_mask && !disarmed && !(force && wanted != 0)) {
        return true;
    }
    if (wanted == 0 && disarmed && !force) {
        // Silent until it is armed again; kept for the modification that will do that.
        return true;
    }
    if (wanted == 0) {
        // ENOENT / EBADF: the socket was closed meanwhile and the kernel dropped it itself.
        epoll_event none{};
        ::epoll_ctl(m_epoll_fd.get(), EPOLL_CTL_DEL, fd, &none);
        entry.kernel_mask = 0;
        return true;
    }
    epoll_event ev{};
    ev.events = wanted;
    ev.data.u64 = pack(fd, entry.generation);
    int op = entry.kernel_mask == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    int rc = ::epoll_ctl(m_epoll_fd.get(), op, fd, &ev);
    if (rc != 0 && op == EPOLL_CTL_MOD && errno == ENOENT) {
        // The number was closed and reused without notify_fd_closed(): a new socket.
        op = EPOLL_CTL_ADD;
        rc = ::epoll_ctl(m_epoll_fd.get(), op, fd, &ev);
    } else if (rc != 0 && op == EPOLL_CTL_ADD && errno == EEXIST) {
        op = EPOLL_CTL_MOD;
        rc = ::epoll_ctl(m_epoll_fd.get(), op, fd, &ev);
    }
    if (rc != 0) {
        LOG4CPLUS_ERROR(logger(), "epoll_ctl(" << (op == EPOLL_CTL_ADD ? "ADD" : "MOD")
                                               << ") for fd " << fd << " failed, errno=" << errno);
        entry.kernel_mask = 0;
        return false;
    }
    entry.kernel_mask = wanted;
    entry.kernel_fired = false;
    entry.armed_pass = m_pass;
    return true;
}

void EpollEventServer::mark_dirty(int fd, Entry& entry) {
    if (!entry.dirty) {
        entry.dirty = true;
        m_dirty.push_back(fd);
    }
}

void EpollEventServer::flush_dirty() {
    // Removals are applied here rather than at once: a handler usually registers its socket
    // again within the same callback, and then the kernel set needs no change at all.
    for (int fd : m_dirty) {
        Entry& entry = m_entries[fd];
        entry.dirty = false;
        if (!sync_kernel(fd, entry) && entry.in_use) {
            // Without the kernel's reports only the idle time-out can still end it.
            LOG4CPLUS_WARN(logger(), "fd " << fd << " waits for its time-out only");
        }
    }
    m_dirty.clear();
}

void EpollEventServer::set_deadline(int fd, Entry& entry) {
    clear_deadline(entry);
    if (entry.info.timeout >= 1) {
        entry.deadline = m_deadlines.emplace(entry.start_time + entry.info.timeout, fd);
        entry.has_deadline = true;
    }
}

void EpollEventServer::clear_deadline(Entry& entry) {
    if (entry.has_deadline) {
        m_deadlines.erase(entry.deadline);
        entry.has_deadline = false;
    }
}

bool EpollEventServer::add_event(int fd, int event_type, const event_info* info) {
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
    if (!m_epoll_fd) {
        LOG4CPLUS_ERROR(logger(), "no epoll instance, fd " << fd << " refused");
        return false;
    }

    const int select_event = event_type & (EV_READ | EV_WRITE);
    if (static_cast<size_t>(fd) >= m_entries.size()) {
        m_entries.resize(std::max<size_t>(static_cast<size_t>(fd) + 1, m_entries.size() * 2));
    }
    Entry& entry = m_entries[fd];
    const bool merge = entry.in_use;
    if (merge) {
        entry.select_event |= select_event;
        LOG4CPLUS_DEBUG(logger(),
                        "select_event=" << entry.select_event << " after merge  for fd=" << fd);
    } else {
        entry.select_event = select_event;
        // Possibly a new socket under the number of a closed one: events still queued for the
        // old one must not reach it, and the kernel set is told at once (below).
        entry.generation = ++m_generation;
        entry.added_pass = m_pass;
        entry.io_pass = 0;
    }
    entry.info = *info;
    entry.persist = (event_type & EV_PERSIST) != 0;
    entry.parked = false;
    entry.in_use = true;
    entry.start_time = info->timeout >= 1 ? m_now_ms() : 0;

    if (!sync_kernel(fd, entry, !merge)) {
        if (!merge) {
            // The caller closes a socket it could not register.
            entry.in_use = false;
            entry.select_event = 0;
            entry.info = event_info{};
            return false;
        }
        // A registered socket the kernel no longer knows: only its idle time-out can end it.
        set_deadline(fd, entry);
        return false;
    }
    set_deadline(fd, entry);
    if (!merge) {
        ++m_registered;
    }
    LOG4CPLUS_DEBUG(logger(), "fd " << fd << " added to poll, select_event=" << entry.select_event);
    info->callback->set_event_server(this);
    return true;
}

bool EpollEventServer::add_timer(const event_info* info) {
    return m_timers.add(info, m_now_ms(), this);
}

bool EpollEventServer::del_event(int fd, int event_type) {
    if (fd <= 0) {
        LOG4CPLUS_WARN(logger(), "Invalid parameter(del_event): fd is " << fd);
        return false;
    }
    if (m_registered == 0) {
        return false;
    }
    Entry* entry = find(fd);
    if (entry == nullptr) {
        LOG4CPLUS_WARN(logger(), "del_event on fd=" << fd << ", but no such fd found.");
        return false;
    }
    remove_bits(fd, *entry, event_type, false);
    return true;
}

bool EpollEventServer::notify_fd_closed(int fd) {
    LOG4CPLUS_DEBUG(logger(), "notify_fd_closed() called on fd=" << fd);
    Entry* entry = find(fd);
    if (entry == nullptr) {
        if (fd >= 0 && static_cast<size_t>(fd) < m_entries.size()) {
            // A one-shot registration that already went may still linger in the kernel set.
            sync_kernel(fd, m_entries[fd], true);
        }
        return false;
    }
    LOG4CPLUS_INFO(logger(), "fd " << fd << " is registered when notify_fd_closed() called");
    remove_entry(*entry);
    // At once: the socket is about to be closed, and a copy of it held elsewhere would keep
    // it in the kernel set under a number that no longer means it.
    sync_kernel(fd, *entry, true);
    return true;
}

bool EpollEventServer::remove_bits(int fd, Entry& entry, int event_type, bool force) {
    if (!force) {
        const int prev = entry.select_event;
        entry.select_event &= ~(event_type & (EV_READ | EV_WRITE));
        if (entry.select_event != prev) {
            mark_dirty(fd, entry);
        }
        if (prev == 0 || entry.select_event != 0) {
            return false;
        }
        LOG4CPLUS_DEBUG(logger(), "fd " << fd << " should removed now (event_type=" << event_type
                                        << ", prev_event=" << prev << ").");
    }
    remove_entry(entry);
    mark_dirty(fd, entry);
    return true;
}

void EpollEventServer::remove_entry(Entry& entry) {
    clear_deadline(entry);
    entry.in_use = false;
    entry.select_event = 0;
    entry.persist = false;
    entry.parked = false;
    entry.info = event_info{};
    --m_registered;
}

void EpollEventServer::run() {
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

int EpollEventServer::process_events() {
    if (!m_epoll_fd) {
        return -1;
    }
    flush_dirty();
    ++m_pass;
    const int ready = ::epoll_wait(m_epoll_fd.get(), m_ready.data(),
                                   static_cast<int>(m_ready.size()), kWaitTimeoutMs);
    if (ready < 0) {
        if (errno == EINTR) {
            return 0;
        }
        LOG4CPLUS_ERROR(logger(), "epoll_wait() returns -1, errno=" << errno);
        return -1;
    }

    const int64_t pass_start = m_pass_ms();
    m_timers.fire_due(m_now_ms());
    int handled = dispatch_ready(m_ready.data(), ready);
    handled += dispatch_idle_timeouts(m_now_ms());

    log_event_pass(logger(), ready, handled, m_pass_ms() - pass_start);
    return handled;
}

int EpollEventServer::dispatch_ready(const epoll_event* ready, int count) {
    int handled = 0;
    for (int i = 0; i < count; ++i) {
        const int fd = static_cast<int>(static_cast<uint32_t>(ready[i].data.u64));
        const uint32_t generation = static_cast<uint32_t>(ready[i].data.u64 >> 32);
        if (static_cast<size_t>(fd) < m_entries.size()) {
            Entry& reported = m_entries[fd];
            // Reported by a registration armed before this wait, which the kernel has now
            // disarmed if it was one-shot; one armed since then is live.
            if (reported.armed_pass < m_pass) {
                reported.kernel_fired = true;
            }
        }
        Entry* entry = find(fd);
        // Gone, or replaced by a socket registered under the same number after the wait.
        if (entry == nullptr || entry->generation != generation || entry->added_pass == m_pass) {
            continue;
        }
        const uint32_t revents = ready[i].events;
        int events = 0;
        if ((entry->select_event & EV_READ) && (revents & kReadSet)) {
            events = EV_READ;
        } else if ((entry->select_event & EV_WRITE) && (revents & kWriteSet)) {
            events = EV_WRITE;
        } else if (revents & kExceptSet) {
            events = EV_ERROR;
        }
        if (events == 0) {
            // Hang-up or error on a socket that waits for neither: select stays silent about
            // it, so it leaves the kernel set until it is registered again.
            entry->parked = true;
            mark_dirty(fd, *entry);
            continue;
        }
        entry->io_pass = m_pass;
        dispatch(fd, *entry, events);
        ++handled;
    }
    return handled;
}

int EpollEventServer::dispatch_idle_timeouts(int64_t now) {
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

void EpollEventServer::dispatch(int fd, Entry& entry, int events) {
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
