#pragma once
// Main-thread handler of the monitor port's connections: turns their events into calls on the
// socket's MonitorClientSession. A connection that sends nothing for the read time-out is
// closed, as on the admin and peer ports: any local user can connect, and idle connections
// must not pile up in the event server.
#include "distserver/event/IEventCallback.h"
#include "distserver/monitor/MonitorContext.h"
#include "distserver/monitor/MonitorSessionManager.h"

namespace tarn {

class MonitorClientEventHandler : public DefaultEventCallBack {
public:
    // Keeps its own copy of the context. `read_timeout_ms` bounds the wait for the next command,
    // `send_timeout_ms` the wait for a socket that does not take an answer.
    MonitorClientEventHandler(const MonitorContext& context, IOEventServer& server,
                              int read_timeout_ms, int send_timeout_ms);

    int handle_read(int fd, event_info* info) override;
    int handle_write(int fd, event_info* info) override;
    int handle_error(int fd, event_info* info) override;
    void handle_timeout(int fd, event_info* info) override;

    // Takes an accepted, non-blocking socket over: registers it for reading and gives it a
    // session. False when either fails; the socket is closed then.
    bool register_new_client(int fd);

    MonitorSessionManager& sessions() { return m_sessions; }

private:
    bool arm(int fd, int event_type, int timeout_ms);
    // Reading again once an answer is out, or waiting for the socket to take the rest of it.
    bool rearm(int fd, const MonitorClientSession& session);
    // Unregisters the socket and ends its session, which closes it.
    void close_session(int fd);
    // Unregisters and closes a socket no session owns.
    void close_socket(int fd);

    IOEventServer& m_server;
    const MonitorContext m_context;
    MonitorSessionManager m_sessions;  // its sessions refer to m_context
    int m_read_timeout_ms;
    int m_send_timeout_ms;
};

}  // namespace tarn
