/*
 * Runs NAT probes. start_probe opens a non-blocking TCP connect to the peer's address on the probe
 * port, registers it with the event server for writability with a time-out, and records which peer
 * socket and address it tests. handle_write (after checking the socket's pending error),
 * handle_error or handle_timeout then ends the probe through finish. finish closes the probe
 * socket and records 1 (behind NAT) or 0 (reachable) for the address. If the peer's session is
 * still the same one, finish also sets its NAT type and passes the result of its requests to the
 * peer handler.
 */
#include "distserver/upload/ConnectResultNotify.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/Logging.h"
#include "common/SocketIo.h"
#include "common/UniqueFd.h"
#include "distserver/event/IOEventServer.h"
#include "distserver/upload/P2PEventHandler.h"
#include "distserver/upload/P2PSession.h"
#include "distserver/upload/P2PSessionManager.h"

TARN_CLASS_LOGGER(ConnectResultNotify)

namespace tarn {

ConnectResultNotify::ConnectResultNotify(P2PSessionManager& manager, P2PEventHandler& peer_handler,
                                         IOEventServer& server, int timeout_ms)
    : m_manager(manager), m_peer_handler(peer_handler), m_server(server), m_timeout_ms(timeout_ms) {
    set_event_server(&server);
}

// Probes still pending at destruction are only closed, so their sessions get no NAT type from
// them.
ConnectResultNotify::~ConnectResultNotify() {
    for (const auto& probe : m_probes) {
        ::close(probe.first);
    }
}

bool ConnectResultNotify::start_probe(P2PSession& session) {
    // UniqueFd closes the socket on each early return below, until release() hands it to the probe
    // list.
    UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int fd = probe.get();
    if (!probe) {
        LOG4CPLUS_WARN(logger(), "failed to create NAT probe socket, errno=" << errno);
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // m_probe_port is kProbePort (3077) unless a test has changed it.
    addr.sin_port = htons(m_probe_port);
    // The session's address is already in network byte order, as sin_addr expects.
    addr.sin_addr.s_addr = session.get_remote_addr();
    // A non-blocking connect normally returns EINPROGRESS and finishes later; any other failure
    // means no probe is started.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
        LOG4CPLUS_DEBUG(logger(), "connect() to " << ip_to_string(addr.sin_addr.s_addr) << ":"
                                                  << m_probe_port
                                                  << " failed at once, errno=" << errno);
        return false;
    }
    event_info info;
    info.timeout = m_timeout_ms;
    info.callback = this;
    // If registration fails, the UniqueFd still owns the socket and closes it on return.
    if (!m_server.add_event(fd, EV_WRITE, &info)) {
        return false;
    }
    // The probe list owns the socket from here: finish() or the destructor closes it.
    m_probes[probe.release()] = Probe{session.get_socket(), session.get_remote_addr()};
    LOG4CPLUS_DEBUG(logger(), "wait fd " << fd << " connect() result...");
    return true;
}

std::string ConnectResultNotify::probe_address(int probe_fd) const {
    auto it = m_probes.find(probe_fd);
    return it == m_probes.end() ? "?" : ip_to_string(it->second.peer_addr);
}

int ConnectResultNotify::handle_write(int fd, event_info*) {
    const std::string address = probe_address(fd);
    // Writable also ends a refused attempt; only a socket without a pending error is connected.
    int error = 0;
    socklen_t len = sizeof error;
    // If the error cannot even be read, the errno of getsockopt counts as the error, so the peer
    // is taken as behind NAT.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
        error = errno;
    }
    if (error != 0) {
        LOG4CPLUS_INFO(logger(), "connect fd " << fd << " to " << address << " port "
                                               << m_probe_port << " error, its NAT type is NATED.");
        finish(fd, 1);
        return -1;
    }
    LOG4CPLUS_INFO(logger(), "connect " << address << ":" << m_probe_port
                                        << " successfully, its NAT type is NON-NATED.");
    finish(fd, 0);
    return 0;
}

int ConnectResultNotify::handle_error(int fd, event_info*) {
    const std::string address = probe_address(fd);
    LOG4CPLUS_INFO(logger(), "connect fd " << fd << " to " << address << " port " << m_probe_port
                                           << " error, its NAT type is NATED.");
    finish(fd, 1);
    return -1;
}

// A peer that neither accepts nor refuses within m_timeout_ms is taken as behind NAT.
void ConnectResultNotify::handle_timeout(int fd, event_info*) {
    const std::string address = probe_address(fd);
    LOG4CPLUS_INFO(logger(), "connect fd " << fd << " to " << address << " port " << m_probe_port
                                           << " timeout, its NAT type is NATED.");
    finish(fd, 1);
}

// A probe is only watched for its connect outcome, so readability just gets logged.
int ConnectResultNotify::handle_read(int fd, event_info*) {
    LOG4CPLUS_WARN(logger(), "!! fd " << fd << " becomes readable.");
    return 0;
}

void ConnectResultNotify::finish(int probe_fd, uint8_t nated) {
    // The event server is told of the close before it happens, while the descriptor number still
    // belongs to this probe.
    m_server.notify_fd_closed(probe_fd);
    ::close(probe_fd);
    auto it = m_probes.find(probe_fd);
    // A socket that is not a listed probe closes without giving any session a result.
    if (it == m_probes.end()) {
        return;
    }
    // Copied out before the entry is erased.
    const Probe probe = it->second;
    m_probes.erase(it);

    // The NAT type is stored under the address before the session is looked up, so it is kept even
    // when the session is gone.
    m_manager.put_nat_type(probe.peer_addr, nated);
    P2PSession* session = m_manager.find(probe.peer_fd);
    // The peer's socket may have been closed and reused by another peer meanwhile.
    if (session == nullptr || session->get_remote_addr() != probe.peer_addr) {
        LOG4CPLUS_WARN(logger(), "can not find p2p session by fd " << probe.peer_fd);
        return;
    }
    session->set_nated(static_cast<int8_t>(nated));
    m_peer_handler.rearm_after_requests(probe.peer_fd, *session, session->handle_requests());
}

}  // namespace tarn
