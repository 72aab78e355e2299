/*
 * Runs a select()-driven event loop over a fixed table of up to kMaxEvents sockets, plus one-shot
 * timers kept in EventTimers. add_event fills or merges a table entry and sets the fd in the
 * master read, write and exception sets; fd 0 goes to the timer list instead. Each pass copies the
 * master sets, snapshots the registered fds, waits in select, fires due timers, then walks the
 * snapshot and dispatches at most one event per socket, idle time-outs included. Removals move the
 * last entry into the freed slot, so m_fd_index always maps each fd to its current slot.
 */
#include "distserver/event/SelectEventServer.h"

#include <cerrno>
#include <cstring>
#include <sstream>

#include "common/Logging.h"

TARN_CLASS_LOGGER(SelectEventServer)

namespace tarn {

// Either clock may be left empty: now_ms then falls back to steady_seconds_ms and pass_ms to
// steady_clock_ms.
SelectEventServer::SelectEventServer(Clock now_ms, Clock pass_ms)
    : m_now_ms(now_ms ? std::move(now_ms) : Clock(steady_seconds_ms)),
      m_pass_ms(pass_ms ? std::move(pass_ms) : Clock(steady_clock_ms)) {
    FD_ZERO(&m_read_set);
    FD_ZERO(&m_write_set);
    FD_ZERO(&m_except_set);
    FD_ZERO(&m_work_read_set);
    FD_ZERO(&m_work_write_set);
    FD_ZERO(&m_work_except_set);
}

int SelectEventServer::index_of(int fd) const {
    auto it = m_fd_index.find(fd);
    return it == m_fd_index.end() ? -1 : it->second;
}

// Checks run in this order: a negative fd, fd 0 (handed to add_timer, so descriptor 0 is never
// watched as a socket), a missing callback, a request with neither an event bit nor a timeout of
// at least 1, and a descriptor that cannot go into an fd_set. Every accepted fd is also placed in
// the exception set, so errors are reported even for entries that only wait for their idle
// time-out.
bool SelectEventServer::add_event(int fd, int event_type, const event_info* info) {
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
    // EV_PERSIST alone passes this check; an entry with no read or write bit is watched only for
    // exceptions and, when timeout is at least 1, for its idle deadline.
    if ((event_type & (EV_READ | EV_WRITE | EV_PERSIST)) == 0 && info->timeout < 1) {
        LOG4CPLUS_WARN(logger(), "Invalid parameter: event_type is "
                                     << event_type << " and timeout = " << info->timeout);
        return false;
    }
    if (fd >= FD_SETSIZE) {
        // Such a descriptor cannot be put into an fd_set at all; the caller closes it.
        LOG4CPLUS_ERROR(logger(), "fd " << fd << " is beyond the select set size " << FD_SETSIZE
                                        << ", refused");
        return false;
    }

    const int select_event = event_type & (EV_READ | EV_WRITE);
    LOG4CPLUS_DEBUG(logger(),
                    "select_event=" << select_event << " when call add_event() for fd=" << fd);
    // The idle clock starts now; an entry without a timeout keeps 0 and is never checked for
    // expiry.
    const int64_t start_time = info->timeout >= 1 ? m_now_ms() : 0;

    auto it = m_fd_index.find(fd);
    // An fd already in the table is merged: read and write bits are ORed in, but info, start_time
    // and persist are replaced by this call. Example: an entry watching EV_READ re-added with
    // EV_WRITE and no EV_PERSIST ends up with EV_READ|EV_WRITE, persist false, and a restarted
    // idle time.
    if (it != m_fd_index.end()) {
        const int i = it->second;
        // m_fd_index and m_entries must agree; a mismatch is refused, not repaired.
        if (i < 0 || i >= m_max_poll_index) {
            LOG4CPLUS_ERROR(logger(), "hashtab fd is not valid, fd_index "
                                          << i << ", but max select index is " << m_max_poll_index);
            return false;
        }
        PollEntry& entry = m_entries[i];
        if (entry.fd != fd) {
            LOG4CPLUS_ERROR(logger(), "hashtab fd is not equal real fd,fd_index: "
                                          << i << ", fd_index.fd " << entry.fd
                                          << ", but add fd is: " << fd);
            return false;
        }
        entry.select_event |= select_event;
        LOG4CPLUS_DEBUG(logger(), "select_event=" << entry.select_event
                                                  << " after merge  for fd=" << fd << " at #" << i);
        entry.info = *info;
        entry.start_time = start_time;
        entry.persist = (event_type & EV_PERSIST) != 0;
        entry.in_use = true;
        LOG4CPLUS_DEBUG(logger(), "fd " << fd << " added to poll at #" << i);
    } else {
        // New fds are appended at m_max_poll_index, so with 64 entries in use the next new fd is
        // refused.
        if (m_max_poll_index < 0 || m_max_poll_index >= kMaxEvents) {
            LOG4CPLUS_ERROR(logger(), "select event capacity is "
                                          << kMaxEvents << ", but current max select index is "
                                          << m_max_poll_index);
            return false;
        }
        const int i = m_max_poll_index;
        PollEntry& entry = m_entries[i];
        entry.info = *info;
        entry.start_time = start_time;
        entry.persist = (event_type & EV_PERSIST) != 0;
        entry.in_use = true;
        entry.fd = fd;
        entry.select_event = select_event;
        LOG4CPLUS_DEBUG(logger(), "fd " << fd << " added to poll at #" << i);
        ++m_max_poll_index;
        m_fd_index[fd] = i;
    }

    // The master sets change only after the table is updated, so every refused call above leaves
    // them untouched.
    info->callback->set_event_server(this);
    if (select_event & EV_READ) {
        FD_SET(fd, &m_read_set);
    }
    if (select_event & EV_WRITE) {
        FD_SET(fd, &m_write_set);
    }
    FD_SET(fd, &m_except_set);
    log_poll_list("after add_event() poll fdlist is ");
    return true;
}

bool SelectEventServer::add_timer(const event_info* info) {
    return m_timers.add(info, m_now_ms(), this);
}

// Clears only the read and write bits named in event_type; the entry leaves the table once none
// remains. An entry registered with no read or write bit is not removed here, because remove_event
// treats prev == 0 as nothing to drop.
bool SelectEventServer::del_event(int fd, int event_type) {
    if (fd <= 0) {
        LOG4CPLUS_WARN(logger(), "Invalid parameter(del_event): fd is " << fd);
        return false;
    }
    if (m_max_poll_index == 0) {
        return false;
    }
    auto it = m_fd_index.find(fd);
    if (it == m_fd_index.end()) {
        LOG4CPLUS_WARN(logger(), "del_event on fd=" << fd << ", but no such fd found.");
        return false;
    }
    // False from here only means the entry still waits for its other event.
    remove_event(it->second, event_type, false);
    return true;
}

// Drops the entry whatever bits it holds, so the number leaves all three sets and the index map
// before another socket can be given it.
bool SelectEventServer::notify_fd_closed(int fd) {
    LOG4CPLUS_DEBUG(logger(), "notify_fd_closed() called on fd=" << fd);
    auto it = m_fd_index.find(fd);
    if (it == m_fd_index.end()) {
        return false;
    }
    LOG4CPLUS_INFO(
        logger(),
        "fd " << fd << " is in fd-index map when notify_fd_closed() called, index=" << it->second);
    return remove_event(it->second, 0, true);
}

// With force the entry is removed outright. Without it, the bits in event_type are cleared and the
// entry is removed only when it had bits before and has none now; false then means it stays
// registered.
bool SelectEventServer::remove_event(int index, int event_type, bool force) {
    if (index < 0 || index >= m_max_poll_index) {
        LOG4CPLUS_WARN(logger(), "invalid parameter for remove_event(): index="
                                     << index << ", m_max_poll_index=" << m_max_poll_index);
        return false;
    }
    PollEntry& entry = m_entries[index];
    const int fd = entry.fd;
    if (!force) {
        const int prev = entry.select_event;
        const int clear = event_type & (EV_READ | EV_WRITE);
        entry.select_event &= ~clear;
        if (clear & EV_READ) {
            FD_CLR(fd, &m_read_set);
        }
        if (clear & EV_WRITE) {
            FD_CLR(fd, &m_write_set);
        }
        if (prev == 0 || entry.select_event != 0) {
            return false;
        }
        LOG4CPLUS_DEBUG(logger(), "fd " << fd << " should removed now (event_type=" << event_type
                                        << ", select_event=" << clear << ", prev_event=" << prev
                                        << ").");
    }

    if (fd >= 0) {
        FD_CLR(fd, &m_read_set);
        FD_CLR(fd, &m_write_set);
        FD_CLR(fd, &m_except_set);
    }
    if (fd > 0 && m_fd_index.erase(fd) == 0) {
        LOG4CPLUS_WARN(logger(), "fd " << fd << " not found in fd-index map!!");
    }
    --m_max_poll_index;
    // Example: with five entries, removing #1 moves the entry at #4 into #1, points its fd at 1 in
    // m_fd_index and resets #4, leaving #0 to #3 in use.
    if (index != m_max_poll_index) {
        // Keep the used entries contiguous: the last one takes the freed slot.
        m_entries[index] = m_entries[m_max_poll_index];
        m_fd_index[m_entries[index].fd] = index;
    }
    m_entries[m_max_poll_index] = PollEntry{};
    if (fd >= 1) {
        LOG4CPLUS_DEBUG(logger(), "fd " << fd << " removed from poll at #" << index);
    }
    return true;
}

// Passes repeat until exit_loop sets m_exit or select fails for good; m_exit is read once per
// pass, so an exit request is seen after the current pass, whose wait lasts up to 100 ms.
void SelectEventServer::run() {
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

int SelectEventServer::process_events() {
    // select overwrites the sets it is given, so each pass hands it copies; the m_work_* sets then
    // hold this pass's readiness for handle_event.
    m_work_read_set = m_read_set;
    m_work_write_set = m_write_set;
    m_work_except_set = m_except_set;
    int max_fd = -1;
    // The fds are snapshotted because callbacks can remove entries and move others between slots
    // during the walk; handle_event looks each snapshot fd up again.
    m_snapshot_count = m_max_poll_index;
    for (int i = 0; i < m_snapshot_count; ++i) {
        m_snapshot_fds[i] = m_entries[i].fd;
        if (m_entries[i].fd > max_fd) {
            max_fd = m_entries[i].fd;
        }
    }

    // Rebuilt every pass because select may change the timeval: 0 s plus kSelectTimeoutUs, 100 ms.
    // With no sockets max_fd stays -1 and select just sleeps that long.
    timeval tv{0, kSelectTimeoutUs};
    const int ready =
        ::select(max_fd + 1, &m_work_read_set, &m_work_write_set, &m_work_except_set, &tv);
    if (ready < 0) {
        // An interrupted wait counts as a pass with nothing handled, so run keeps looping.
        if (errno == EINTR) {
            return 0;
        }
        LOG4CPLUS_ERROR(logger(), "select() returns -1, errno=" << errno);
        return -1;
    }
    if (ready > 0) {
        log_poll_list(">>> poll() returned, fdlist is ");
    }

    // Timers fire even when select timed out with nothing ready, and always before any socket
    // callback of the pass.
    const int64_t pass_start = m_pass_ms();
    m_timers.fire_due(m_now_ms());

    // Sockets registered by the timers above were not part of this select; they wait for the
    // next pass, so the walk covers exactly the snapshot.
    int handled = 0;
    for (int i = 0; i < m_snapshot_count; ++i) {
        if (handle_event(i)) {
            ++handled;
        }
    }

    log_event_pass(logger(), ready, handled, m_pass_ms() - pass_start);
    // Counts every entry still found and in use, including those with nothing to dispatch; a
    // result of 0 does not end the loop.
    return handled;
}

// The snapshot slot is resolved to the fd's current slot, since earlier callbacks of this pass may
// have moved or removed entries; an fd no longer registered is skipped with false.
bool SelectEventServer::handle_event(int index) {
    if (index < 0 || index >= m_snapshot_count) {
        LOG4CPLUS_ERROR(logger(), "invalid handle_event() parameter: index="
                                      << index << ", but m_max_poll_index=" << m_snapshot_count);
        return false;
    }
    const int snapshot_fd = m_snapshot_fds[index];
    auto it = m_fd_index.find(snapshot_fd);
    const int real_index = it == m_fd_index.end() ? -1 : it->second;
    if (real_index < 0 || real_index >= m_max_poll_index) {
        LOG4CPLUS_ERROR(logger(), "invalid handle_event() parameter2: real_index="
                                      << real_index
                                      << ", but m_max_poll_index=" << m_max_poll_index);
        return false;
    }
    if (real_index != index) {
        LOG4CPLUS_DEBUG(logger(), "real_index is not equal index, index"
                                      << index << ",but real_index:" << real_index);
    }
    const PollEntry& entry = m_entries[real_index];
    if (!entry.in_use) {
        return false;
    }
    if (entry.fd < 1 || entry.fd != snapshot_fd) {
        LOG4CPLUS_WARN(logger(), "both fd <=0 and timeout <= 0 at real_index: "
                                     << real_index << ",real_index fd = " << entry.fd
                                     << ",index :" << index << ",index fd =" << snapshot_fd);
        return false;
    }

    const int fd = entry.fd;
    // One readiness kind per pass, read before write before exception; a socket both readable and
    // writable is reported only as readable this pass.
    int events = 0;
    if (FD_ISSET(fd, &m_work_read_set)) {
        events = EV_READ;
    } else if (FD_ISSET(fd, &m_work_write_set)) {
        events = EV_WRITE;
    } else if (FD_ISSET(fd, &m_work_except_set)) {
        events = EV_ERROR;
    }
    // The idle deadline is checked only when nothing is ready. Example: start_time 10000, timeout
    // 3000; at now 12999 nothing fires, at 13000 EV_TIMEOUT is set.
    if (events == 0 && entry.info.timeout >= 1) {
        const int64_t now = m_now_ms();
        if (now - entry.start_time >= entry.info.timeout) {
            LOG4CPLUS_DEBUG(logger(), "real_index:" << real_index << ",fd:" << fd << "timeout now:"
                                                    << now << ", start_time" << entry.start_time
                                                    << ", timeout value:" << entry.info.timeout);
            events |= EV_TIMEOUT;
        }
    }
    if (events == 0) {
        return true;
    }

    LOG4CPLUS_DEBUG(logger(), "handle_event() at #" << real_index << " for fd=" << fd
                                                    << ", select_event=" << events);
    // The entry is copied first because remove_event may overwrite this slot with the last entry.
    // A non-persistent entry loses the dispatched bit before its callback runs, and an error or
    // time-out removes it completely, so a callback re-adds the fd to keep watching it.
    PollEntry copy = entry;
    if (!copy.persist) {
        remove_event(real_index, events, (events & (EV_ERROR | EV_TIMEOUT)) != 0);
    }

    IEventCallback* callback = copy.info.callback;
    // EV_TIMEOUT is set only when no readiness was seen, so at most one of these callbacks runs
    // per pass.
    if (events & EV_ERROR) {
        callback->handle_error(fd, &copy.info);
    } else if (events & EV_READ) {
        callback->handle_read(fd, &copy.info);
    } else if (events & EV_WRITE) {
        callback->handle_write(fd, &copy.info);
    }
    if (events & EV_TIMEOUT) {
        callback->handle_timeout(fd, &copy.info);
    }
    return true;
}

// Lists at most the first eight entries and builds the text only when DEBUG is enabled.
void SelectEventServer::log_poll_list(const char* prefix) const {
    if (!logger().isEnabledFor(log4cplus::DEBUG_LOG_LEVEL)) {
        return;
    }
    std::ostringstream out;
    out << prefix;
    for (int i = 0; i < m_max_poll_index && i < 8; ++i) {
        if (m_entries[i].in_use) {
            out << '#' << i << '=' << m_entries[i].fd << "(ev=" << m_entries[i].select_event
                << "),";
        }
    }
    LOG4CPLUS_DEBUG(logger(), out.str());
}

}  // namespace tarn
