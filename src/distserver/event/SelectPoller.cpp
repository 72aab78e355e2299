// The select() mechanism: a table of 64 sockets kept without gaps, and the three descriptor
// sets select() is given a copy of on every wait.
#include <sys/select.h>

#include <cerrno>
#include <unordered_map>

#include "common/Logging.h"
#include "distserver/event/IEventCallback.h"
#include "distserver/event/Poller.h"

TARN_CLASS_LOGGER(SelectPoller)

namespace tarn {

namespace {

class SelectPoller final : public Poller {
public:
    static constexpr int kMaxEvents = 64;

    SelectPoller() {
        FD_ZERO(&m_read_set);
        FD_ZERO(&m_write_set);
        FD_ZERO(&m_except_set);
    }

    bool add(int fd, int events, bool one_shot) override {
        if (m_index.count(fd) != 0) {
            return modify(fd, events, one_shot);
        }
        if (fd < 0 || fd >= FD_SETSIZE) {
            // Such a descriptor cannot be put into an fd_set at all; the caller closes it.
            LOG4CPLUS_ERROR(logger(), "fd " << fd << " is beyond the select set size " << FD_SETSIZE
                                            << ", refused");
            return false;
        }
        if (m_count >= kMaxEvents) {
            LOG4CPLUS_ERROR(logger(), "select event capacity is "
                                          << kMaxEvents << ", but current max select index is "
                                          << m_count);
            return false;
        }
        m_fds[m_count] = fd;
        m_index[fd] = m_count++;
        FD_SET(fd, &m_except_set);
        return modify(fd, events, one_shot);
    }

    bool modify(int fd, int events, bool) override {
        if (events & EV_READ) {
            FD_SET(fd, &m_read_set);
        } else {
            FD_CLR(fd, &m_read_set);
        }
        if (events & EV_WRITE) {
            FD_SET(fd, &m_write_set);
        } else {
            FD_CLR(fd, &m_write_set);
        }
        return true;
    }

    void remove(int fd, bool) override {
        auto it = m_index.find(fd);
        if (it == m_index.end()) {
            return;
        }
        FD_CLR(fd, &m_read_set);
        FD_CLR(fd, &m_write_set);
        FD_CLR(fd, &m_except_set);
        // Keep the used slots contiguous: the last one takes the freed slot.
        const int slot = it->second;
        m_index.erase(it);
        if (slot != --m_count) {
            m_fds[slot] = m_fds[m_count];
            m_index[m_fds[slot]] = slot;
        }
    }

    int poll(int timeout_ms, std::vector<Ready>& ready) override {
        ready.clear();
        fd_set read_set = m_read_set;
        fd_set write_set = m_write_set;
        fd_set except_set = m_except_set;
        int max_fd = -1;
        for (int i = 0; i < m_count; ++i) {
            max_fd = m_fds[i] > max_fd ? m_fds[i] : max_fd;
        }
        timeval tv{timeout_ms / 1000, timeout_ms % 1000 * 1000};
        const int n = ::select(max_fd + 1, &read_set, &write_set, &except_set, &tv);
        if (n < 0) {
            if (errno == EINTR) {
                return 0;
            }
            LOG4CPLUS_ERROR(logger(), "select() returns -1, errno=" << errno);
            return -1;
        }
        // In the order of the table, as the loop walked it when it was select's own.
        for (int i = 0; i < m_count && static_cast<int>(ready.size()) < n; ++i) {
            const int fd = m_fds[i];
            const int events = (FD_ISSET(fd, &read_set) ? EV_READ : 0) |
                               (FD_ISSET(fd, &write_set) ? EV_WRITE : 0) |
                               (FD_ISSET(fd, &except_set) ? EV_ERROR : 0);
            if (events != 0) {
                ready.push_back({fd, events});
            }
        }
        return static_cast<int>(ready.size());
    }

    const char* name() const override { return "select"; }

private:
    int m_count = 0;  // slots 0 .. m_count-1 are used
    int m_fds[kMaxEvents] = {};
    std::unordered_map<int, int> m_index;  // socket -> slot
    fd_set m_read_set;
    fd_set m_write_set;
    fd_set m_except_set;
};

}  // namespace

std::unique_ptr<Poller> make_select_poller() {
    return std::make_unique<SelectPoller>();
}

}  // namespace tarn
