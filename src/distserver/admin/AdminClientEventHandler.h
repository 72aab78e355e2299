#pragma once
// Main-thread handler of the admin port's connections: turns their events into calls on the
// socket's AdminClientSession and waits for the next event with the right time-out. An admin
// connection ends on its first time-out, so one left idle longer than the read time-out closes.
#include <cstdint>
#include <unordered_map>

#include "distserver/admin/AdminCommandHandler.h"
#include "distserver/admin/AdminContext.h"
#include "distserver/admin/AdminSessionManager.h"
#include "distserver/admin/AdminSettings.h"
#include "distserver/admin/SideFileChecker.h"
#include "distserver/event/IEventCallback.h"

namespace tarn {

class AdminClientEventHandler : public DefaultEventCallBack {
public:
    // Keeps its own copies of the settings and the context, for the life of the handler.
    AdminClientEventHandler(const AdminSettings& settings, const AdminContext& context,
                            IOEventServer& server);

    int handle_read(int fd, event_info* info) override;
    int handle_write(int fd, event_info* info) override;
    int handle_error(int fd, event_info* info) override;
    void handle_timeout(int fd, event_info* info) override;

    // Takes an accepted socket over: registers it for reading and gives it a session. False
    // when either fails; the socket is closed then.
    bool register_new_client(int fd, uint32_t peer_ip);
    // True when `peer_ip` (network byte order) already holds the per-address limit of sessions.
    bool address_full(uint32_t peer_ip) const;

    AdminSessionManager& sessions() { return m_sessions; }
    SideFileChecker& checker() { return m_checker; }
    AdminCommandHandler& command_handler() { return m_commands; }
    int read_timeout_ms() const { return m_read_timeout_ms; }
    int send_timeout_ms() const { return m_send_timeout_ms; }

private:
    bool arm(int fd, int event_type, int timeout_ms);
    // Waits for the session's next bytes; false when the session had to end.
    bool arm_read(int fd, AdminClientSession& session);
    // Unregisters the socket and ends its session, which closes it.
    void close_session(int fd);
    // Unregisters and closes a socket no session owns.
    void close_socket(int fd);
    // After a command was handled (r from on_fd_readable or finish_held_answer): waits for the
    // socket as the session needs, or ends it. -1 when it ended.
    int carry_on(int fd, AdminClientSession& session, int r);
    // The session's answer waits for a side-file check: starts (or joins) the check.
    int start_check(int fd, AdminClientSession& session);
    // Readable while the answer waits: a client that went away ends the session; the bytes of a
    // next command wait in the socket until the answer is out.
    int watch_while_held(int fd);
    // The check asked for by session `serial` on `fd` is done.
    void on_check_done(int fd, uint64_t serial, bool holds);

    IOEventServer& m_server;
    const AdminSettings m_settings;
    AdminContext m_context;
    AdminCommandHandler m_commands;  // refers to the two above
    AdminSessionManager m_sessions;
    std::unordered_map<uint32_t, int32_t> m_per_address;  // sessions by peer address
    int m_read_timeout_ms;
    int m_send_timeout_ms;
    uint64_t m_next_serial = 1;  // of the next session made
    // Last: it goes first, so that no check ends into a session table that is gone.
    SideFileChecker m_checker;
};

}  // namespace tarn
