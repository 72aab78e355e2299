/*
 * Drives each monitor connection through one-shot event registrations. register_new_client arms a
 * read, and after every handled event the session is called and the socket is armed again: for
 * writing while an answer is unsent, for reading otherwise. A failure, an error or a timeout ends
 * the connection. Every close first tells the event server through notify_fd_closed. It then
 * either removes the session, which closes the descriptor with it, or closes directly a socket
 * that has no session.
 */
#include "distserver/monitor/MonitorClientEventHandler.h"

#include <unistd.h>

#include <memory>

#include "common/Logging.h"
#include "distserver/event/IOEventServer.h"

TARN_CLASS_LOGGER(MonitorClientEventHandler)

namespace tarn {

MonitorClientEventHandler::MonitorClientEventHandler(const MonitorContext& context,
                                                     IOEventServer& server, int read_timeout_ms,
                                                     int send_timeout_ms)
    : m_server(server),
      m_context(context),
      m_read_timeout_ms(read_timeout_ms),
      m_send_timeout_ms(send_timeout_ms) {
    set_event_server(&server);
}

bool MonitorClientEventHandler::arm(int fd, int event_type, int timeout_ms) {
    event_info info;
    info.timeout = timeout_ms;
    info.callback = this;
    return m_server.add_event(fd, event_type, &info);
}

// Registrations are one-shot: each event handled is followed by the next one to wait for.
bool MonitorClientEventHandler::rearm(int fd, const MonitorClientSession& session) {
    // Writing comes first: while part of an answer is unsent, the next wait is for writability
    // under the send timeout, so no further command is read until the answer is out.
    if (session.has_unsent_response())
        return arm(fd, EV_WRITE, m_send_timeout_ms);
    return arm(fd, EV_READ, m_read_timeout_ms);
}

void MonitorClientEventHandler::close_session(int fd) {
    // The event server is told before the descriptor goes away, on both close paths.
    m_server.notify_fd_closed(fd);
    m_sessions.remove(fd);
}

void MonitorClientEventHandler::close_socket(int fd) {
    m_server.notify_fd_closed(fd);
    ::close(fd);
}

bool MonitorClientEventHandler::register_new_client(int fd) {
    // The socket is armed before any session exists; if arming fails, nothing owns the descriptor
    // yet, so it is closed directly.
    if (!arm(fd, EV_READ, m_read_timeout_ms)) {
        LOG4CPLUS_WARN(logger(),
                       "failed to add socket " << fd << " readable event to event-server!");
        ::close(fd);
        return false;
    }
    auto session = std::make_unique<MonitorClientSession>(fd, m_context);
    if (!m_sessions.add(session)) {
        LOG4CPLUS_WARN(logger(),
                       "failed to add monitor client session(fd=" << fd << ") to session manager!");
        // The session that was not taken closes the socket as it goes.
        m_server.notify_fd_closed(fd);
        return false;
    }
    return true;
}

int MonitorClientEventHandler::handle_read(int fd, event_info*) {
    MonitorClientSession* session = m_sessions.find(fd);
    if (session == nullptr) {
        LOG4CPLUS_WARN(logger(), "!! Can not find monitor client session context when fd "
                                     << fd << " is readable");
        close_socket(fd);
        return -1;
    }
    // Any negative session result ends the connection, whether peer close, protocol violation or
    // socket error, and so does a failure to arm again; -1 is then returned to the event server.
    if (session->on_fd_readable() < 0 || !rearm(fd, *session)) {
        close_session(fd);
        return -1;
    }
    return 0;
}

int MonitorClientEventHandler::handle_write(int fd, event_info*) {
    MonitorClientSession* session = m_sessions.find(fd);
    if (session == nullptr) {
        LOG4CPLUS_WARN(logger(), "!! Can not find monitor client session context when fd "
                                     << fd << " is writable.");
        close_socket(fd);
        return -1;
    }
    // A result of 0 means part of the answer still waits; rearm then chooses writing again,
    // because has_unsent_response still holds.
    if (session->send_response_remainder() < 0) {
        close_session(fd);
        return -1;
    }
    // With the answer out, commands that arrived meanwhile are waiting in the socket; the
    // readable event reports them.
    if (!rearm(fd, *session)) {
        close_session(fd);
        return -1;
    }
    return 0;
}

int MonitorClientEventHandler::handle_error(int fd, event_info*) {
    LOG4CPLUS_WARN(logger(), "monitor client socket " << fd << " is in error state, close it now!");
    // The presence of a session decides who closes, so the descriptor is closed exactly once: by
    // its session, or directly.
    if (m_sessions.find(fd) != nullptr) {
        close_session(fd);
    } else {
        close_socket(fd);
    }
    return -1;
}

void MonitorClientEventHandler::handle_timeout(int fd, event_info*) {
    if (m_sessions.find(fd) == nullptr) {
        LOG4CPLUS_WARN(logger(), "!! Can not find monitor client session context when fd "
                                     << fd << " timeout.");
        close_socket(fd);
        return;
    }
    LOG4CPLUS_INFO(logger(), "monitor client socket (fd=" << fd << ") timeout.");
    // A timeout on either wait ends the connection: the read timeout for an idle client, the send
    // timeout for an answer the socket does not take.
    close_session(fd);
}

}  // namespace tarn
