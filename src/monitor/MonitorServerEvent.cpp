/*
 * Accepts every pending connection on the monitor's listening socket and passes each new socket to
 * the client handler; errors are only logged.
 */
#include "monitor/MonitorServerEvent.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/Logging.h"
#include "monitor/MonitorClientEventHandler.h"

TARN_CLASS_LOGGER(MonitorServerEvent)

namespace tarn {

MonitorServerEvent::MonitorServerEvent(MonitorClientEventHandler& clients) : m_clients(clients) {}

int MonitorServerEvent::handle_read(int fd, event_info*) {
    int accepted = 0;
    for (;;) {
        // The accept is non-blocking, so one read event drains the whole backlog, and the loop
        // ends at EAGAIN or on an unexpected error.
        const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
            // A signal, or a peer that gave up before being taken, is no reason to stop; the next
            // pending connection is tried.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                LOG4CPLUS_ERROR(logger(), "accept socket error, errno is " << errno);
            return accepted;
        }
        // Only sockets that register_new_client accepts are counted.
        if (m_clients.register_new_client(client))
            ++accepted;
    }
}

int MonitorServerEvent::handle_error(int fd, event_info*) {
    LOG4CPLUS_ERROR(logger(), "monitor server socket " << fd << " is in error state!!");
    return 0;
}

}  // namespace tarn
