// The epoll mechanism: no fixed socket limit, the number of sockets is bounded only by the
// open-file limit. A one-shot registration is one-shot in the kernel too (EPOLLONESHOT): once it
// has reported an event the kernel holds it disarmed, so a registration that lapses costs no
// system call and the next one is a modification rather than an addition.
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>

#include "common/Logging.h"
#include "common/UniqueFd.h"
#include "distserver/event/IEventCallback.h"
#include "distserver/event/Poller.h"

TARN_CLASS_LOGGER(EpollPoller)

namespace tarn {

namespace {

// The conditions select() counts as readable, writable and exceptional, so that both pollers
// report the same event for the same socket state.
constexpr uint32_t kReadSet = EPOLLIN | EPOLLRDNORM | EPOLLRDBAND | EPOLLHUP | EPOLLERR;
constexpr uint32_t kWriteSet = EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND | EPOLLERR;
constexpr uint32_t kExceptSet = EPOLLPRI;
// Ready sockets taken per wait; more stay ready (level-triggered) and come in the next wait.
constexpr int kMaxEventsPerWait = 1024;

class EpollPoller final : public Poller {
public:
    explicit EpollPoller(UniqueFd epoll_fd)
        : m_epoll_fd(std::move(epoll_fd)), m_events(kMaxEventsPerWait) {}

    bool add(int fd, int events, bool one_shot) override {
        if (fd < 0) {
            return false;
        }
        if (static_cast<size_t>(fd) >= m_watches.size()) {
            m_watches.resize(std::max<size_t>(static_cast<size_t>(fd) + 1, m_watches.size() * 2));
        }
        Watch& w = m_watches[fd];
        // Possibly a new socket under the number of a closed one: reports still queued for the
        // old one must not reach it, so the kernel is told the new identity even when the mask
        // looks unchanged.
        w.generation = ++m_generation;
        return set(fd, w, events, one_shot, true);
    }

    bool modify(int fd, int events, bool one_shot) override {
        return set(fd, m_watches[fd], events, one_shot, false);
    }

    void remove(int fd, bool closing) override {
        if (fd < 0 || static_cast<size_t>(fd) >= m_watches.size()) {
            return;
        }
        Watch& w = m_watches[fd];
        w.watched = false;
        if (!closing && w.fired && (w.mask & EPOLLONESHOT) != 0) {
            // Silent until it is armed again; kept for the modification that will do that.
            return;
        }
        sync(fd, w, false);
    }

    int poll(int timeout_ms, std::vector<Ready>& ready) override {
        ready.clear();
        const int n = ::epoll_wait(m_epoll_fd.get(), m_events.data(),
                                   static_cast<int>(m_events.size()), timeout_ms);
        if (n < 0) {
            if (errno == EINTR) {
                return 0;
            }
            LOG4CPLUS_ERROR(logger(), "epoll_wait() returns -1, errno=" << errno);
            return -1;
        }
        for (int i = 0; i < n; ++i) {
            const int fd = static_cast<int>(static_cast<uint32_t>(m_events[i].data.u64));
            Watch& w = m_watches[fd];
            if (static_cast<uint32_t>(m_events[i].data.u64 >> 32) != w.generation) {
                continue;  // a socket closed behind our back, whose number was taken since
            }
            if (w.mask & EPOLLONESHOT) {
                w.fired = true;
            }
            const uint32_t revents = m_events[i].events;
            const int events = ((revents & kReadSet) ? EV_READ : 0) |
                               ((revents & kWriteSet) ? EV_WRITE : 0) |
                               ((revents & kExceptSet) ? EV_ERROR : 0);
            if ((events & (w.events | EV_ERROR)) == 0) {
                // Hang-up or error on a socket that waits for neither: select stays silent about
                // it, so it leaves the kernel set until it is registered again.
                w.parked = true;
                sync(fd, w, false);
                continue;
            }
            ready.push_back({fd, events & (w.events | EV_ERROR)});
        }
        return static_cast<int>(ready.size());
    }

    const char* name() const override { return "epoll"; }

private:
    struct Watch {
        int events = 0;  // EV_READ / EV_WRITE watched for
        bool one_shot = false;
        bool watched = false;     // between add and remove
        bool parked = false;      // out of the kernel set until modified
        uint32_t mask = 0;        // what the kernel set holds for this socket (0: absent)
        bool fired = false;       // a one-shot mask reported, so the kernel holds it disarmed
        uint32_t generation = 0;  // tells a new socket under a reused number from the old
    };

    bool set(int fd, Watch& w, int events, bool one_shot, bool force) {
        w.events = events;
        w.one_shot = one_shot;
        w.watched = true;
        w.parked = false;
        return sync(fd, w, force);
    }

    static uint32_t wanted_mask(const Watch& w) {
        if (!w.watched || w.parked) {
            return 0;
        }
        uint32_t mask = EPOLLPRI;  // select keeps every socket in its exception set
        if (w.events & EV_READ) {
            mask |= EPOLLIN;
        }
        if (w.events & EV_WRITE) {
            mask |= EPOLLOUT;
        }
        if (w.one_shot) {
            mask |= EPOLLONESHOT;
        }
        return mask;
    }

    // Brings the kernel set in line with the watch; false when the kernel refused.
    bool sync(int fd, Watch& w, bool force) {
        const uint32_t wanted = wanted_mask(w);
        const bool disarmed = w.fired && (w.mask & EPOLLONESHOT) != 0;
        if (wanted == w.mask && !disarmed && !force) {
            return true;
        }
        if (wanted == 0) {
            // ENOENT / EBADF: the socket was closed meanwhile and the kernel dropped it itself.
            epoll_event none{};
            ::epoll_ctl(m_epoll_fd.get(), EPOLL_CTL_DEL, fd, &none);
            w.mask = 0;
            return true;
        }
        epoll_event ev{};
        ev.events = wanted;
        ev.data.u64 = (static_cast<uint64_t>(w.generation) << 32) | static_cast<uint32_t>(fd);
        int op = w.mask == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
        int rc = ::epoll_ctl(m_epoll_fd.get(), op, fd, &ev);
        if (rc != 0 && op == EPOLL_CTL_MOD && errno == ENOENT) {
            // The number was closed and reused without the loop being told: a new socket.
            op = EPOLL_CTL_ADD;
            rc = ::epoll_ctl(m_epoll_fd.get(), op, fd, &ev);
        } else if (rc != 0 && op == EPOLL_CTL_ADD && errno == EEXIST) {
            op = EPOLL_CTL_MOD;
            rc = ::epoll_ctl(m_epoll_fd.get(), op, fd, &ev);
        }
        if (rc != 0) {
            LOG4CPLUS_ERROR(logger(), "epoll_ctl(" << (op == EPOLL_CTL_ADD ? "ADD" : "MOD")
                                                   << ") for fd " << fd
                                                   << " failed, errno=" << errno);
            w.mask = 0;
            return false;
        }
        w.mask = wanted;
        w.fired = false;
        return true;
    }

    UniqueFd m_epoll_fd;
    std::vector<Watch> m_watches;  // indexed by socket number
    uint32_t m_generation = 0;
    std::vector<epoll_event> m_events;
};

}  // namespace

std::unique_ptr<Poller> make_epoll_poller() {
    UniqueFd fd(::epoll_create1(EPOLL_CLOEXEC));
    if (!fd) {
        LOG4CPLUS_ERROR(logger(), "epoll_create1() failed, errno=" << errno);
        return nullptr;
    }
    return std::make_unique<EpollPoller>(std::move(fd));
}

}  // namespace tarn
