#include "distserver/upload/HeldRequestWakeups.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include "common/Logging.h"
#include "distserver/event/IOEventServer.h"

TARN_CLASS_LOGGER(HeldRequestWakeups)

namespace tarn {

namespace {

uint64_t monotonic_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

}  // namespace

HeldRequestWakeups::HeldRequestWakeups(IOEventServer& server, std::function<void(int)> wake)
    : m_server(server), m_wake(std::move(wake)) {
    set_event_server(&server);
    // Made now, while descriptor numbers are low (the select server takes none above 1023);
    // registered with the loop when first needed.
    m_timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_timer_fd < 0) {
        LOG4CPLUS_WARN(logger(), "no timer descriptor (errno="
                                     << errno << "): held-back requests wake on the whole second");
    }
}

HeldRequestWakeups::~HeldRequestWakeups() {
    if (m_timer_fd >= 0) {
        if (m_registered) {
            m_server.notify_fd_closed(m_timer_fd);
        }
        ::close(m_timer_fd);
    }
}

bool HeldRequestWakeups::open_timer() {
    if (m_registered) {
        return true;
    }
    if (m_timer_fd < 0) {
        return false;
    }
    event_info info;
    info.callback = this;
    if (!m_server.add_event(m_timer_fd, EV_READ | EV_PERSIST, &info)) {
        LOG4CPLUS_WARN(logger(), "timer descriptor "
                                     << m_timer_fd
                                     << " refused by the event server: "
                                        "held-back requests wake on the whole second");
        ::close(m_timer_fd);
        m_timer_fd = -1;
        return false;
    }
    m_registered = true;
    return true;
}

void HeldRequestWakeups::arm_timer() {
    if (!m_registered) {
        return;
    }
    itimerspec due{};
    if (!m_due.empty()) {
        // Absolute on the same clock; a time already past fires at once.
        const uint64_t at = std::max<uint64_t>(m_due.begin()->first, 1);
        due.it_value.tv_sec = static_cast<time_t>(at / 1000000);
        due.it_value.tv_nsec = static_cast<long>(at % 1000000 * 1000);
    }
    if (::timerfd_settime(m_timer_fd, TFD_TIMER_ABSTIME, &due, nullptr) != 0) {
        LOG4CPLUS_WARN(logger(), "timerfd_settime() failed, errno=" << errno);
    }
}

bool HeldRequestWakeups::schedule(int fd, int delay_ms) {
    cancel(fd);
    if (fd < 0 || delay_ms < 0 || !open_timer()) {
        return false;
    }
    const uint64_t at = monotonic_us() + uint64_t(delay_ms) * 1000;
    const bool earliest = m_due.empty() || at < m_due.begin()->first;
    m_by_fd[fd] = m_due.emplace(at, fd);
    if (earliest) {
        arm_timer();
    }
    return true;
}

void HeldRequestWakeups::cancel(int fd) {
    auto it = m_by_fd.find(fd);
    if (it == m_by_fd.end()) {
        return;
    }
    m_due.erase(it->second);
    m_by_fd.erase(it);
    // The timer may fire for nothing; it then finds nothing due and arms for the next one.
}

int HeldRequestWakeups::handle_read(int fd, event_info*) {
    uint64_t expirations = 0;
    if (::read(fd, &expirations, sizeof expirations) < 0 && errno != EAGAIN) {
        LOG4CPLUS_WARN(logger(), "read of the timer descriptor failed, errno=" << errno);
    }
    const uint64_t now = monotonic_us();
    std::vector<int> woken;
    while (!m_due.empty() && m_due.begin()->first <= now) {
        woken.push_back(m_due.begin()->second);
        m_by_fd.erase(m_due.begin()->second);
        m_due.erase(m_due.begin());
    }
    for (int s : woken) {
        m_wake(s);  // may schedule the socket again
    }
    arm_timer();
    return 0;
}

}  // namespace tarn
