/*
 * Drains the admin listening socket on each readiness event. Connections are accepted until accept
 * fails; each one is switched to non-blocking mode and registered with the client handler, and the
 * number registered is returned. Accepting goes through a spare descriptor, so that with
 * descriptors exhausted the waiting connections can still be taken off and closed.
 */
#include "admin/AdminServerEvent.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "admin/AdminClientEventHandler.h"
#include "common/Logging.h"

TARN_CLASS_LOGGER(AdminServerEvent)

namespace tarn {

AdminServerEvent::AdminServerEvent(AdminClientEventHandler& clients) : m_clients(clients) {}

int AdminServerEvent::handle_read(int fd, event_info*) {
    int accepted = 0;
    int shed = 0;
    for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int client =
            m_spare.accept(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC, shed);
        // EAGAIN or EWOULDBLOCK only means the backlog is empty and is not logged; shed is counted
        // over the whole loop and reported once.
        if (client < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                LOG4CPLUS_ERROR(logger(), "accept socket error, errno is " << errno);
            if (shed > 0)
                LOG4CPLUS_WARN(logger(), "out of file descriptors: "
                                             << shed
                                             << " waiting admin connections closed at once");
            return accepted;
        }
        const int flags = ::fcntl(client, F_GETFL, 0);
        if (flags < 0 || ::fcntl(client, F_SETFL, flags | O_NONBLOCK) != 0) {
            LOG4CPLUS_WARN(logger(),
                           "failed to set client socket " << client << " non-block mode!");
            ::close(client);
            continue;
        }
        if (m_clients.register_new_client(client, peer.sin_addr.s_addr))
            ++accepted;
    }
}

int AdminServerEvent::handle_error(int fd, event_info*) {
    LOG4CPLUS_ERROR(logger(), "admin server socket " << fd << " is in error state!!");
    return 0;
}

}  // namespace tarn
