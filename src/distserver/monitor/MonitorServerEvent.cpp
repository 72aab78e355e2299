/*
 * Accepts connections on the monitor listening socket until accept reports nothing pending. Each
 * new descriptor is non-blocking and close-on-exec, and it goes to the connection handler. When
 * descriptors run out, m_spare handles it and reports through shed how many waiting connections it
 * had to close.
 */
#include "distserver/monitor/MonitorServerEvent.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/Logging.h"
#include "distserver/monitor/MonitorClientEventHandler.h"

TARN_CLASS_LOGGER(MonitorServerEvent)

namespace tarn {

MonitorServerEvent::MonitorServerEvent(MonitorClientEventHandler& clients) : m_clients(clients) {}

int MonitorServerEvent::handle_read(int fd, event_info*) {
    int accepted = 0;
    int shed = 0;
    for (;;) {
        // shed is declared outside the loop and passed on every call; it is reported once, when
        // the loop ends.
        const int client = m_spare.accept(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK, shed);
        if (client < 0) {
            // EAGAIN or EWOULDBLOCK means the backlog is drained; any other errno also ends the
            // loop, after being logged.
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                LOG4CPLUS_ERROR(logger(), "accept socket error, errno is " << errno);
            if (shed > 0)
                LOG4CPLUS_WARN(logger(), "out of file descriptors: "
                                             << shed
                                             << " waiting monitor connections closed at once");
            return accepted;
        }
        if (m_clients.register_new_client(client))
            ++accepted;
    }
}

int MonitorServerEvent::handle_error(int fd, event_info*) {
    LOG4CPLUS_ERROR(logger(), "monitor server socket " << fd << " is in error state!!");
    // This only logs; the listening socket stays registered.
    return 0;
}

}  // namespace tarn
