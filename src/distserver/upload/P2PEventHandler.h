#pragma once
// Main-thread handler of accepted peer sockets: turns their events into calls on the socket's
// P2PSession and decides which event and which time-out to wait for next. Also applies the
// send-file results the pool sends back through the notification pipe.
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "distserver/event/IEventCallback.h"
#include "distserver/upload/HeldRequestWakeups.h"
#include "distserver/upload/SendFileResult.h"

namespace tarn {

class ConnectResultNotify;
class P2PSession;
class P2PSessionManager;
struct UploadSettings;

class P2PEventHandler : public DefaultEventCallBack {
public:
    P2PEventHandler(const UploadSettings& settings, P2PSessionManager& manager,
                    IOEventServer& server);

    // The probe handler, set once both handlers exist; null: NAT probes cannot be started.
    void set_connect_notify(ConnectResultNotify* notify) { m_connect_notify = notify; }

    int handle_read(int fd, event_info* info) override;
    int handle_write(int fd, event_info* info) override;
    int handle_error(int fd, event_info* info) override;
    void handle_timeout(int fd, event_info* info) override;

    // A send-file result for one of the peer sockets.
    void on_sendfile_result(const SendFileResult& result);

    // Registers a newly accepted socket for reading with the read time-out.
    bool register_new_peer(int fd);
    // Waits for the session's next event after its commands were handled with result `r`
    // (runs a NAT probe first when a handler asked for one). A negative result, or a socket
    // that cannot be registered, ends the session: -1; else 0.
    int rearm_after_requests(int fd, P2PSession& session, int r);
    // Removes the session, unregisters and closes its socket; while a send-file worker writes
    // to the socket, only once the worker's result has arrived.
    void close_session(int fd);
    // Unregisters and closes a socket no session owns.
    void close_socket(int fd);

    int read_timeout_ms() const { return m_read_timeout_ms; }
    int send_timeout_ms() const { return m_send_timeout_ms; }
    int probe_timeout_ms() const { return m_probe_timeout_ms; }
    // Sessions whose held-back request waits for its wake-up on the millisecond.
    size_t sleeping_sessions() const { return m_wakeups.pending(); }

private:
    bool arm(int fd, int event_type, int timeout_ms);
    // Notes what the loop removed before dispatching `event_type` for `fd`.
    void dispatched(int fd, int event_type);
    // Removes what the loop still holds for `fd`, and only that; returns the bits removed.
    int unregister(int fd);
    // Waits for the session's next command with `timeout_ms`; a request held back by a
    // budget also gets its wake-up on the millisecond, when the budget allows it again (at
    // the end of the sleep period at the earliest).
    bool arm_read(int fd, P2PSession& session, int timeout_ms);
    // Waits until the session can send more: the socket's room (writable), or for a paced
    // transfer the speed limits' next grant, on the millisecond, reading meanwhile.
    bool arm_send(int fd, P2PSession& session);
    // The wake-up of a held-back request or a paced transfer: what the loop's time-out would
    // do, on time.
    void wake_held_back(int fd);
    // Read time-out after handled commands: none while commands are queued, the sleep period
    // while over the speed limit, the send time-out while the pool works, the session's own
    // longer time-out for a file out of service.
    int read_rearm_timeout(const P2PSession& session) const;
    // Ends a session whose peer has not sent a whole command within the read time-out of its
    // first byte; true when it did.
    bool close_if_too_slow(int fd, P2PSession& session);

    // A session that ended while a send-file worker still wrote to its socket: it is closed
    // when the worker's result arrives, so that the descriptor is not reused under the worker
    // and the bytes it sent are still counted.
    void close_when_result_arrives(int fd);

    // Immutable after construction; main thread only otherwise.
    P2PSessionManager& m_manager;
    IOEventServer& m_server;
    std::unordered_set<int> m_close_on_result;  // main thread only
    // The EV_READ / EV_WRITE bits the loop holds for each peer socket; main thread only.
    std::unordered_map<int, int> m_registered;
    ConnectResultNotify* m_connect_notify = nullptr;  // not owned
    int m_read_timeout_ms;
    int m_send_timeout_ms;
    int m_probe_timeout_ms;
    int m_overmax_sleep_ms;
    HeldRequestWakeups m_wakeups;  // after m_server: it unregisters from it
};

}  // namespace tarn
