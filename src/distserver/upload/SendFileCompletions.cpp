#include "distserver/upload/SendFileCompletions.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/Logging.h"
#include "distserver/event/IOEventServer.h"

TARN_CLASS_LOGGER(SendFileCompletions)

namespace tarn {

SendFileCompletions::SendFileCompletions() : m_event_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!m_event_fd) {
        LOG4CPLUS_ERROR(logger(), "eventfd() failed, errno=" << errno);
    }
}

bool SendFileCompletions::attach(IOEventServer& server) {
    if (!m_event_fd) {
        return false;
    }
    event_info info;
    info.callback = this;
    if (!server.add_event(m_event_fd.get(), EV_READ | EV_PERSIST, &info)) {
        LOG4CPLUS_ERROR(logger(), "send-file result descriptor " << m_event_fd.get()
                                                                 << " refused by the event server");
        return false;
    }
    return true;
}

void SendFileCompletions::post(const SendFileResult& result) {
    bool wake;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_posted.push_back(result);
        wake = !m_wake_pending;
        m_wake_pending = true;
    }
    if (!wake) {
        return;
    }
    const uint64_t one = 1;
    ssize_t n;
    do {
        n = ::write(m_event_fd.get(), &one, sizeof one);
    } while (n < 0 && errno == EINTR);
    if (n != ssize_t(sizeof one)) {
        // The result stays queued and goes with the next wake-up.
        LOG4CPLUS_ERROR(logger(), "write sendfile result to pipe failed, errno=" << errno);
        std::lock_guard<std::mutex> lock(m_lock);
        m_wake_pending = false;
    }
}

size_t SendFileCompletions::drain() {
    // The counter is reset before the list is taken: a result posted after the take finds no
    // wake-up pending and writes the descriptor again, so none waits for an unrelated event.
    uint64_t count;
    while (::read(m_event_fd.get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_taken.swap(m_posted);
        m_wake_pending = false;
    }
    const size_t n = m_taken.size();
    for (const SendFileResult& result : m_taken) {
        if (m_handler) {
            m_handler(result);
        }
    }
    m_taken.clear();
    return n;
}

int SendFileCompletions::handle_read(int, event_info*) {
    drain();
    return 0;
}

}  // namespace tarn
