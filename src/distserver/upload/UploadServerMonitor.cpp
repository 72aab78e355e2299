/*
 * Accepts peers on the upload port's listening socket until the backlog is empty. Peers that the
 * policy or the per-address limit turns away are not taken on; each kept socket goes to take_on.
 * take_on widens the send buffer, registers the descriptor with the peer event handler, and then
 * gives the session manager a new P2PSession built with the shared context. From then on the event
 * handler closes the socket. An error on the listener ends the whole event loop.
 */
#include "distserver/upload/UploadServerMonitor.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "common/Logging.h"
#include "common/SocketIo.h"
#include "distserver/event/IOEventServer.h"
#include "distserver/upload/P2PEventHandler.h"
#include "distserver/upload/P2PSessionManager.h"
#include "distserver/upload/UploadContext.h"
#include "distserver/upload/UploadSchedulePolicy.h"
#include "distserver/upload/UploadSettings.h"

TARN_CLASS_LOGGER(UploadServerMonitor)

namespace tarn {

UploadServerMonitor::UploadServerMonitor(P2PSessionManager& manager, P2PEventHandler& peer_handler,
                                         UploadSchedulePolicy& policy, const UploadContext& context)
    : m_manager(manager), m_peer_handler(peer_handler), m_policy(policy), m_context(context) {}

int UploadServerMonitor::handle_read(int listen_fd, event_info*) {
    const int32_t per_address = m_context.settings.max_connections_per_address;
    int taken = 0;
    int shed = 0;
    int over_limit = 0;
    uint32_t over_limit_addr = 0;
    for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        // The accept call is given `shed`, which is logged once after the loop as the number of
        // waiting peers closed at once while out of descriptors.
        UniqueFd fd(m_spare.accept(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len,
                                   SOCK_CLOEXEC | SOCK_NONBLOCK, shed));
        if (!fd) {
            const int err = errno;
            // EAGAIN or EWOULDBLOCK only means the backlog is empty, which is the normal end of
            // each batch, so nothing is logged for it.
            if (err == EMFILE || err == ENFILE) {
                LOG4CPLUS_ERROR(logger(),
                                "out of file descriptors and no spare one to shed peers with");
            } else if (err != EAGAIN && err != EWOULDBLOCK) {
                LOG4CPLUS_ERROR(logger(), "accept socket error, errno is " << err);
            }
            break;
        }
        // Once the policy refuses, this batch ends and the peers still waiting stay in the
        // backlog.
        if (!m_policy.allow_new_connection()) {
            break;
        }
        // A limit of 0 turns this check off. With 256, a 257th connection from one address is
        // counted, reported in the single batch line, and not taken on.
        if (per_address > 0 && m_manager.sessions_from(peer.sin_addr.s_addr) >= per_address) {
            ++over_limit;
            over_limit_addr = peer.sin_addr.s_addr;
            continue;
        }
        if (take_on(std::move(fd), peer.sin_addr.s_addr)) {
            ++taken;
        }
    }
    if (shed > 0) {
        LOG4CPLUS_WARN(logger(),
                       "out of file descriptors: " << shed << " waiting peers closed at once");
    }
    // One line for the whole batch: a flood must not flood the log as well.
    if (over_limit > 0) {
        // Only the count and the last refused address are logged, whatever the number of peers
        // refused.
        LOG4CPLUS_WARN(logger(), over_limit << " peer connection(s) refused: their address already "
                                               "held distserver.max.connections.per.address="
                                            << per_address << " sessions (the last from "
                                            << ip_to_string(over_limit_addr) << ")");
    }
    return taken;
}

bool UploadServerMonitor::take_on(UniqueFd socket, uint32_t peer_addr) {
    const int fd = socket.get();
    int size = 0;
    socklen_t len = sizeof size;
    // The send buffer is raised to 131072 bytes only when the kernel reports a smaller one. A
    // failed getsockopt leaves it as it is.
    if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len) == 0 && size < kMinSendBufferBytes) {
        int wanted = kMinSendBufferBytes;
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted) == 0) {
            LOG4CPLUS_DEBUG(logger(),
                            "socket send buffer size changed from " << size << " to " << wanted);
        } else {
            LOG4CPLUS_WARN(logger(), "failed to set socket send buffer size to " << wanted);
        }
    }
    // Registration comes before any session exists, so on failure there is no session to undo and
    // `socket` still holds the descriptor.
    if (!m_peer_handler.register_new_peer(fd)) {
        LOG4CPLUS_ERROR(logger(),
                        "failed to add new accepted socket " << fd << " to event-server!");
        return false;
    }
    auto session = std::make_unique<P2PSession>(fd, peer_addr, m_context);
    if (!m_manager.add(session)) {
        LOG4CPLUS_ERROR(logger(), "failed to add session(fd=" << fd << ") to session manager!");
        // Nothing may keep the socket or the session once the connection is given up.
        m_peer_handler.close_socket(socket.release());
        return false;
    }
    // From here the event handler closes the socket when the session ends.
    socket.release();
    return true;
}

// Any error on the listener stops the whole event loop, not just this handler.
int UploadServerMonitor::handle_error(int fd, event_info*) {
    LOG4CPLUS_ERROR(
        logger(), "upload server socket " << fd << " is in error state, so will exit event loop!");
    IOEventServer* server = get_event_server();
    if (server != nullptr) {
        server->exit_loop();
    }
    return -1;
}

}  // namespace tarn
