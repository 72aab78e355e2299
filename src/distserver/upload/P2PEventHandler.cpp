/*
 * Drives each accepted peer socket through the event loop. A read, write, error or time-out event
 * is matched to the socket's P2PSession, the session does the work, and the handler then registers
 * the next event and time-out from the result the session reports. Registrations are one-shot, so
 * m_registered mirrors the bits the loop still holds, and dispatched() trims it before each
 * handler runs. Exact wake-ups for sessions held back by a budget or paced by the speed limits go
 * through m_wakeups, which re-enters as a time-out. A session whose send-file worker still writes
 * to its socket is only marked in m_close_on_result, and on_sendfile_result closes it.
 */
#include "distserver/upload/P2PEventHandler.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "common/Logging.h"
#include "distserver/event/IOEventServer.h"
#include "distserver/upload/ConnectResultNotify.h"
#include "distserver/upload/P2PSession.h"
#include "distserver/upload/P2PSessionManager.h"
#include "distserver/upload/UploadSettings.h"

TARN_CLASS_LOGGER(P2PEventHandler)

namespace tarn {

// A sleep period below 1 ms in the settings falls back to 50 ms, so an over-limit read always
// waits a positive time.
P2PEventHandler::P2PEventHandler(const UploadSettings& settings, P2PSessionManager& manager,
                                 IOEventServer& server)
    : m_manager(manager),
      m_server(server),
      m_read_timeout_ms(settings.read_timeout_ms),
      m_send_timeout_ms(settings.send_timeout_ms),
      m_probe_timeout_ms(settings.probe_timeout_ms),
      m_overmax_sleep_ms(settings.speed_overmax_sleep_ms >= 1 ? settings.speed_overmax_sleep_ms
                                                              : 50),
      m_wakeups(server, [this](int fd) { wake_held_back(fd); }) {
    set_event_server(&server);
}

bool P2PEventHandler::arm(int fd, int event_type, int timeout_ms) {
    // A wake-up scheduled earlier belongs to the previous wait. arm_read and arm_send schedule a
    // new one after this call when they need it.
    m_wakeups.cancel(fd);
    event_info info;
    info.timeout = timeout_ms;
    info.callback = this;
    if (!m_server.add_event(fd, event_type, &info))
        return false;
    // The loop merges a registration with the one it already holds.
    m_registered[fd] |= event_type & (EV_READ | EV_WRITE);
    return true;
}

void P2PEventHandler::dispatched(int fd, int event_type) {
    // Registrations are one-shot: the loop took the dispatched bit away before calling, and
    // an error or a time-out ended the whole registration.
    auto it = m_registered.find(fd);
    if (it == m_registered.end())
        return;
    if (event_type & (EV_ERROR | EV_TIMEOUT))
        it->second = 0;
    else
        it->second &= ~event_type;
    if (it->second == 0)
        m_registered.erase(it);
}

int P2PEventHandler::unregister(int fd) {
    auto it = m_registered.find(fd);
    if (it == m_registered.end())
        return 0;
    const int bits = it->second;
    m_registered.erase(it);
    // Only the bits still held are deleted, so the loop is never asked to drop a registration it
    // already removed.
    m_server.del_event(fd, bits);
    return bits;
}

bool P2PEventHandler::arm_read(int fd, P2PSession& session, int timeout_ms) {
    if (!arm(fd, EV_READ, timeout_ms)) {
        return false;
    }
    // Only a wait chosen because of the speed limit, which is the sleep period, gets an exact
    // wake-up. The budget's wait is raised to at least the sleep period and capped to fit an int.
    // With a 50 ms period, a 20 ms wait wakes at 50 ms and a 300 ms wait wakes at 300 ms.
    if (session.is_over_limit() && timeout_ms == m_overmax_sleep_ms) {
        const uint64_t wait = session.budget_wait_ms();
        if (wait > 0) {
            m_wakeups.schedule(
                fd, static_cast<int>(std::clamp<uint64_t>(wait, m_overmax_sleep_ms, INT32_MAX)));
        }
    }
    return true;
}

bool P2PEventHandler::arm_send(int fd, P2PSession& session) {
    if (!session.is_paced()) {
        return arm(fd, EV_WRITE, m_send_timeout_ms);
    }
    // Commands keep arriving meanwhile; the loop's time-out backs the timer up.
    const int wait = static_cast<int>(std::min<uint64_t>(session.pace_wait_ms(), INT32_MAX));
    if (!arm(fd, EV_READ, wait)) {
        return false;
    }
    m_wakeups.schedule(fd, wait);
    return true;
}

void P2PEventHandler::wake_held_back(int fd) {
    P2PSession* session = m_manager.find(fd);
    // There is nothing to wake when the session is gone or no longer held back. The same holds
    // while its worker still owns the socket, because the send-file result re-arms it.
    if (session == nullptr || (!session->is_over_limit() && !session->is_paced()) ||
        session->is_waiting_sendfile_ret()) {
        return;
    }
    // As the loop does for a time-out: the registration ends before the handler runs. Without
    // a registration the loop would not time the socket out either.
    if (unregister(fd) == 0)
        return;
    handle_timeout(fd, nullptr);
}

void P2PEventHandler::close_socket(int fd) {
    m_wakeups.cancel(fd);
    m_registered.erase(fd);
    m_server.notify_fd_closed(fd);
    ::close(fd);
}

void P2PEventHandler::close_session(int fd) {
    const P2PSession* session = m_manager.find(fd);
    if (session != nullptr && session->is_waiting_sendfile_ret()) {
        close_when_result_arrives(fd);
        return;
    }
    // This clears a deferred close that is now being carried out. Otherwise a later socket given
    // the same number would be closed on its first send-file result.
    m_close_on_result.erase(fd);
    m_manager.remove(fd);
    close_socket(fd);
}

void P2PEventHandler::close_when_result_arrives(int fd) {
    m_close_on_result.insert(fd);
    m_wakeups.cancel(fd);
    // Nothing more is read from the socket; only the worker's result is awaited. Usually the
    // loop already removed the registration whose event brought the session here.
    unregister(fd);
}

bool P2PEventHandler::register_new_peer(int fd) {
    // A new socket: whatever was known of an earlier one of that number is gone with it.
    m_registered.erase(fd);
    return arm(fd, EV_READ, m_read_timeout_ms);
}

int P2PEventHandler::read_rearm_timeout(const P2PSession& session) const {
    // Example: with a 30000 ms read time-out, no queued commands and a session time-out of 60000
    // ms, the wait is 60000 ms before bounded_read_timeout applies its bound.
    int timeout = session.has_received_cmds() ? 0 : m_read_timeout_ms;
    if (session.is_over_limit()) {
        timeout = m_overmax_sleep_ms;
    }
    if (timeout == 0 && session.is_waiting_sendfile_ret()) {
        timeout = m_send_timeout_ms;
    }
    if (session.get_timeout() > 0 && session.get_timeout() > timeout) {
        timeout = session.get_timeout();
    }
    return session.bounded_read_timeout(timeout);
}

bool P2PEventHandler::close_if_too_slow(int fd, P2PSession& session) {
    // A negative bound means the time allowed for the command in progress has run out.
    if (session.bounded_read_timeout(m_read_timeout_ms) >= 0) {
        return false;
    }
    LOG4CPLUS_INFO(logger(), "socket fd " << fd << " (ip: " << session.get_remote_addr_string()
                                          << ") did not send a whole command within "
                                          << m_read_timeout_ms << " ms, close it.");
    session.set_error_code(P2PSessionError::kIdle);
    close_session(fd);
    return true;
}

int P2PEventHandler::rearm_after_requests(int fd, P2PSession& session, int r) {
    // The loop repeats only when a NAT probe could not be started. The session is then taken as
    // behind NAT, and its queued commands are handled again with that answer.
    for (;;) {
        if (r < 0) {
            close_session(fd);
            return -1;
        }
        if (r == 0) {
            if (session.is_waiting_sendfile_ret()) {
                return 0;  // the pool's result re-arms the socket
            }
            // A result of 0 with no pending send-file result means the session waits to send. The
            // socket then waits for room, or for the pacing grant.
            if (!arm_send(fd, session)) {
                close_session(fd);
                return -1;
            }
            return 0;
        }
        // A probe that does start does not hold the session back; the socket is re-armed for
        // reading below while the probe runs.
        if (session.need_nat_probe() && session.get_nated() < 0) {
            if (m_connect_notify == nullptr || !m_connect_notify->start_probe(session)) {
                session.set_nated(1);
                r = session.handle_requests();
                continue;
            }
        }
        if (close_if_too_slow(fd, session)) {
            return -1;
        }
        if (!arm_read(fd, session, read_rearm_timeout(session))) {
            close_session(fd);
            return -1;
        }
        return 0;
    }
}

int P2PEventHandler::handle_read(int fd, event_info*) {
    // The dispatched bit is cleared before anything can re-arm, so that m_registered matches what
    // the loop still holds.
    dispatched(fd, EV_READ);
    LOG4CPLUS_DEBUG(logger(), "socket fd " << fd << " is readable now.");
    P2PSession* session = m_manager.find(fd);
    if (session == nullptr) {
        LOG4CPLUS_WARN(logger(),
                       "!! Can not find P2P session context when fd " << fd << " is readable");
        // Without a session nothing owns the socket, so it is only unregistered and closed.
        close_socket(fd);
        return -1;
    }
    if (session->recv_all(fd) < 0) {
        close_session(fd);
        return -1;
    }
    return rearm_after_requests(fd, *session, session->handle_requests());
}

int P2PEventHandler::handle_write(int fd, event_info*) {
    dispatched(fd, EV_WRITE);
    LOG4CPLUS_DEBUG(logger(), "socket fd " << fd << " is writable now.");
    P2PSession* session = m_manager.find(fd);
    if (session == nullptr) {
        LOG4CPLUS_WARN(logger(),
                       "!! Can not find P2P session context when fd " << fd << " is writable.");
        close_socket(fd);
        return -1;
    }
    return rearm_after_requests(fd, *session, session->on_fd_writable());
}

int P2PEventHandler::handle_error(int fd, event_info*) {
    dispatched(fd, EV_ERROR);
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
    LOG4CPLUS_WARN(logger(), "peer socket " << fd << " is in error state(errno=" << error
                                            << "), close it now!");
    close_session(fd);
    return -1;
}

void P2PEventHandler::handle_timeout(int fd, event_info*) {
    // A time-out ends the loop's whole registration, so every bit for the socket is forgotten
    // here. A call from wake_held_back finds nothing left after its unregister.
    dispatched(fd, EV_TIMEOUT);
    LOG4CPLUS_DEBUG(logger(), "peer socket (fd=" << fd << ") timeout.");
    P2PSession* session = m_manager.find(fd);
    if (session == nullptr) {
        close_socket(fd);
        return;
    }
    if (close_if_too_slow(fd, *session)) {
        return;
    }
    const int r = session->on_timeout();
    if (r < 0) {
        // The worker still holds the socket, so it is neither closed nor re-armed here.
        // on_sendfile_result re-arms or closes it when the result arrives.
        if (session->is_waiting_sendfile_ret()) {
            LOG4CPLUS_INFO(logger(), "socket fd " << fd
                                                  << " (ip: " << session->get_remote_addr_string()
                                                  << " timeout when is waiting send-file result.");
            return;
        }
        LOG4CPLUS_INFO(logger(), "socket fd "
                                     << fd << " (ip: " << session->get_remote_addr_string()
                                     << " timeout, start_time=" << session->get_creation_time());
        session->set_error_code(P2PSessionError::kIdle);
        close_session(fd);
        return;
    }
    bool armed = true;
    if (r == 0) {
        if (!session->is_waiting_sendfile_ret()) {
            armed = arm_send(fd, *session);
        }
    } else {
        // With no queued commands, the read waits four fifths of the read time-out: 30000 ms gives
        // 24000 ms.
        int timeout = session->has_received_cmds() ? 0 : m_read_timeout_ms * 4 / 5;
        if (session->is_over_limit()) {
            timeout = m_overmax_sleep_ms;
        }
        const int bounded = session->bounded_read_timeout(timeout);
        // A spent bound becomes 1 ms, so the socket times out again almost at once.
        // close_if_too_slow then checks it first.
        armed = arm_read(fd, *session, bounded < 0 ? 1 : bounded);
    }
    if (!armed) {
        close_session(fd);
    }
}

void P2PEventHandler::on_sendfile_result(const SendFileResult& result) {
    const int fd = static_cast<int>(result.m_socket);
    P2PSession* session = m_manager.find(fd);
    if (session == nullptr) {
        LOG4CPLUS_WARN(logger(), "!! Can not find P2P session context when fd "
                                     << fd << " sendfile() result returned.");
        close_socket(fd);
        return;
    }
    const int r = session->on_sendfile_result(result);
    // A close deferred by close_session is carried out now that the worker is done with the
    // descriptor.
    if (r < 0 || m_close_on_result.count(fd) != 0) {
        close_session(fd);
        return;
    }
    bool armed;
    // A result of 0 with no further part handed to the pool means the session waits to send;
    // otherwise it waits for commands.
    if (r == 0 && !session->is_waiting_sendfile_ret()) {
        armed = arm_send(fd, *session);
    } else {
        int timeout = session->has_received_cmds() ? 0 : m_read_timeout_ms;
        if (session->is_over_limit()) {
            timeout = m_overmax_sleep_ms;
        }
        // While another part is with the pool and nothing is queued, the send time-out bounds the
        // wait. Unlike read_rearm_timeout, neither the session's own time-out nor the read bound
        // applies here.
        if (timeout == 0 && session->is_waiting_sendfile_ret()) {
            timeout = m_send_timeout_ms;
        }
        armed = arm_read(fd, *session, timeout);
    }
    if (!armed) {
        close_session(fd);
    }
}

}  // namespace tarn
