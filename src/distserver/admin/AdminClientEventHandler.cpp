/*
 * Drives each admin connection on the main thread. Every readable, writable, error or time-out
 * event looks up the socket's session, lets it read or send, and then either registers the socket
 * for its next event or ends it. Live sessions are counted per peer address, so address_full can
 * cap them. A QUERYLIST answer that needs a side-file check is held while the socket is watched
 * only for the peer leaving. The asynchronous check then completes it through on_check_done, which
 * uses the session serial to ignore results for a socket number that now belongs to another
 * session.
 */
#include "distserver/admin/AdminClientEventHandler.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/Logging.h"
#include "distserver/catalogue/SeedFileList.h"
#include "distserver/event/IOEventServer.h"

TARN_CLASS_LOGGER(AdminClientEventHandler)

namespace tarn {

AdminClientEventHandler::AdminClientEventHandler(const AdminSettings& settings,
                                                 const AdminContext& context, IOEventServer& server)
    : m_server(server),
      m_settings(settings),
      m_context(context),
      m_commands(m_settings, m_context),
      m_read_timeout_ms(settings.read_timeout_ms),
      m_send_timeout_ms(settings.send_timeout_ms),
      m_checker(server) {
    set_event_server(&server);
}

bool AdminClientEventHandler::arm(int fd, int event_type, int timeout_ms) {
    // A fresh event_info is built on each call, holding the time-out and this handler as the
    // callback. A time-out of 0 is used below for waits with no limit.
    event_info info;
    info.timeout = timeout_ms;
    info.callback = this;
    return m_server.add_event(fd, event_type, &info);
}

bool AdminClientEventHandler::arm_read(int fd, AdminClientSession& session) {
    // Steady seconds times 1000 give milliseconds. The session cuts the read time-out to what is
    // left for a partly received command, e.g. a 30000 ms time-out with a command begun 25000 ms
    // ago leaves 5000.
    const int timeout = session.bounded_read_timeout(
        m_read_timeout_ms, m_context.seeds.settings().steady_now() * 1000);
    // Negative means the command's time is already used up, so the caller ends the session instead
    // of arming.
    if (timeout < 0) {
        LOG4CPLUS_INFO(logger(), "admin client fd " << fd << " did not send a whole command within "
                                                    << m_read_timeout_ms << " ms, close it.");
        return false;
    }
    return arm(fd, EV_READ, timeout);
}

void AdminClientEventHandler::close_session(int fd) {
    // The socket is unregistered before the session goes, because removing the session closes the
    // socket and its number can be handed out again.
    m_server.notify_fd_closed(fd);
    if (const AdminClientSession* session = m_sessions.find(fd)) {
        auto count = m_per_address.find(session->peer_ip());
        // The address count drops by one and its entry is erased at zero, so the map holds only
        // addresses with live sessions.
        if (count != m_per_address.end() && --count->second <= 0)
            m_per_address.erase(count);
    }
    m_sessions.remove(fd);
}

void AdminClientEventHandler::close_socket(int fd) {
    m_server.notify_fd_closed(fd);
    ::close(fd);
}

bool AdminClientEventHandler::register_new_client(int fd, uint32_t peer_ip) {
    // Arming happens before the session exists, so a failure here closes the bare socket directly;
    // once the session is made, it owns the socket.
    if (!arm(fd, EV_READ, m_read_timeout_ms)) {
        LOG4CPLUS_WARN(logger(),
                       "failed to add socket " << fd << " readable event to event-server!");
        ::close(fd);
        return false;
    }
    // Serials start at 1 and rise with each session, so a reused socket number still gets a new
    // serial.
    auto session = std::make_unique<AdminClientSession>(fd, m_next_serial++, peer_ip, m_commands);
    if (!m_sessions.add(session)) {
        LOG4CPLUS_WARN(logger(),
                       "failed to add admin client session(fd=" << fd << ") to session manager!");
        // The session that was not taken closes the socket as it goes.
        m_server.notify_fd_closed(fd);
        return false;
    }
    // Counted only once both arming and adding have succeeded, so close_session's decrement always
    // matches.
    ++m_per_address[peer_ip];
    return true;
}

bool AdminClientEventHandler::address_full(uint32_t peer_ip) const {
    const int32_t limit = m_settings.max_connections_per_address;
    // A limit of 0 or below turns the cap off.
    if (limit <= 0)
        return false;
    auto it = m_per_address.find(peer_ip);
    // For example, with a limit of 2, two live sessions from one address make it full and one does
    // not.
    return it != m_per_address.end() && it->second >= limit;
}

int AdminClientEventHandler::handle_read(int fd, event_info*) {
    LOG4CPLUS_DEBUG(logger(), "admin client fd " << fd << " is readable now.");
    AdminClientSession* session = m_sessions.find(fd);
    if (session == nullptr) {
        LOG4CPLUS_WARN(logger(), "!! Can not find admin client session context when fd "
                                     << fd << " is readable");
        // Without a session the socket is unregistered and closed by hand.
        close_socket(fd);
        return -1;
    }
    // While an answer waits for its check nothing is read; this only checks whether the peer is
    // still there.
    if (session->held_answer() != nullptr)
        return watch_while_held(fd);
    const int r = session->on_fd_readable();
    // The command just handled produced a held answer, so its check is started instead of the
    // usual re-arming.
    if (r >= 0 && session->held_answer() != nullptr)
        return start_check(fd, *session);
    return carry_on(fd, *session, r);
}

int AdminClientEventHandler::carry_on(int fd, AdminClientSession& session, int r) {
    if (r < 0) {
        close_session(fd);
        return -1;
    }
    // A result of 0 with bytes still unsent waits for writable with the send time-out. A result of
    // 1, or 0 with nothing pending, waits for the next command with the bounded read time-out.
    const bool armed = r == 0 && session.has_unsent_response()
                           ? arm(fd, EV_WRITE, m_send_timeout_ms)
                           : arm_read(fd, session);
    if (!armed) {
        close_session(fd);
        return -1;
    }
    return 0;
}

int AdminClientEventHandler::start_check(int fd, AdminClientSession& session) {
    const uint64_t serial = session.serial();
    const bool started =
        m_checker.check(session.held_answer()->subject(),
                        [this, fd, serial](bool holds) { on_check_done(fd, serial, holds); });
    // If the check cannot start, the answer is completed as not holding, so its status is unknown,
    // and sent at once.
    if (!started)
        return carry_on(fd, session, session.finish_held_answer(false));
    // No time-out while the file is read: the answer is what the client waits for.
    if (!arm(fd, EV_READ, 0)) {
        close_session(fd);
        return -1;
    }
    return 0;
}

int AdminClientEventHandler::watch_while_held(int fd) {
    char byte;
    // Peeks at one byte without consuming it or blocking. A result of 0 means the peer closed; an
    // error other than would-block or interrupted means the socket is broken.
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        LOG4CPLUS_INFO(logger(), "admin client fd " << fd
                                                    << " went away while its answer waited for "
                                                       "the side-file check.");
        close_session(fd);
        return -1;
    }
    // A next command stays in the socket, unwatched, until the answer is out.
    if (n < 0 && !arm(fd, EV_READ, 0)) {
        close_session(fd);
        return -1;
    }
    return 0;
}

void AdminClientEventHandler::on_check_done(int fd, uint64_t serial, bool holds) {
    AdminClientSession* session = m_sessions.find(fd);
    // The result is stale in three cases: the socket has no session, the number now belongs to a
    // newer session (a different serial), or the answer was already finished.
    if (session == nullptr || session->serial() != serial || session->held_answer() == nullptr) {
        LOG4CPLUS_DEBUG(logger(), "admin client fd " << fd
                                                     << " is gone, its QUERYLIST answer is "
                                                        "dropped.");
        return;
    }
    // carry_on's result is dropped: this runs from the checker's completion, not as an event
    // callback return.
    carry_on(fd, *session, session->finish_held_answer(holds));
}

int AdminClientEventHandler::handle_write(int fd, event_info*) {
    LOG4CPLUS_DEBUG(logger(), "admin client fd " << fd << " is writable now.");
    AdminClientSession* session = m_sessions.find(fd);
    if (session == nullptr) {
        LOG4CPLUS_WARN(logger(), "!! Can not find admin client session context when fd "
                                     << fd << " is writable.");
        close_socket(fd);
        return -1;
    }
    // -1 means failure, 0 means part is still unsent, 1 means everything went out.
    const int r = session->send_response_remainder();
    if (r < 0) {
        close_session(fd);
        return -1;
    }
    // When only part went out, it waits for writable again with the full send time-out; when
    // everything went out, it goes back to reading the next command.
    const bool armed = r == 0 ? arm(fd, EV_WRITE, m_send_timeout_ms) : arm_read(fd, *session);
    if (!armed) {
        close_session(fd);
        return -1;
    }
    return 0;
}

int AdminClientEventHandler::handle_error(int fd, event_info*) {
    LOG4CPLUS_WARN(logger(), "admin client socket " << fd << " is in error state, close it now!");
    // A socket with a session is closed through it, so its address count falls; otherwise the bare
    // socket is closed.
    if (m_sessions.find(fd) != nullptr) {
        close_session(fd);
    } else {
        close_socket(fd);
    }
    return -1;
}

void AdminClientEventHandler::handle_timeout(int fd, event_info*) {
    LOG4CPLUS_INFO(logger(), "admin client socket (fd=" << fd << ") timeout.");
    // A time-out always ends the connection, whether it was waiting to read or to write.
    if (m_sessions.find(fd) == nullptr) {
        LOG4CPLUS_WARN(
            logger(), "!! Can not find admin client session context when fd " << fd << " timeout.");
        close_socket(fd);
        return;
    }
    close_session(fd);
}

}  // namespace tarn
