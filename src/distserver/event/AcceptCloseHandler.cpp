/*
 * Accepts every pending connection on a listening socket, logs the peer's address and port, and
 * closes the connection at once. handle_read keeps accepting until accept fails for a reason other
 * than an interruption or an aborted connection, then returns how many it closed.
 */
#include "distserver/event/AcceptCloseHandler.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/Logging.h"
#include "common/Utility.h"

TARN_CLASS_LOGGER(AcceptCloseHandler)

namespace tarn {

int AcceptCloseHandler::handle_read(int fd, event_info*) {
    int accepted = 0;
    for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int client = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (client < 0) {
            // These two errors do not mean the queue is empty, so the loop tries again.
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            // EAGAIN or EWOULDBLOCK is the normal end of a drained queue and is not logged.
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                LOG4CPLUS_WARN(
                    logger(), "accept() on the " << m_port_name << " port failed, errno=" << errno);
            }
            return accepted;
        }
        LOG4CPLUS_INFO(logger(), "connection from " << ip_to_string(peer.sin_addr.s_addr) << ":"
                                                    << ntohs(peer.sin_port) << " to the "
                                                    << m_port_name
                                                    << " port closed: not served yet.");
        ::close(client);
        ++accepted;
    }
}

}  // namespace tarn
