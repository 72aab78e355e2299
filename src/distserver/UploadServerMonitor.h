#pragma once
// Handler of the upload port's listening socket: accepts peers and gives each a P2PSession.
#include "distserver/IEventCallback.h"
#include "distserver/P2PSession.h"

namespace tarn {

class P2PEventHandler;
class P2PSessionManager;
class UploadSchedulePolicy;

class UploadServerMonitor : public DefaultEventCallBack {
public:
    static constexpr int kMinSendBufferBytes = 131072;

    // `session_env` is what every new session is built with; `policy` null means the
    // process-wide upload policy.
    UploadServerMonitor(P2PSessionManager& manager, P2PEventHandler& peer_handler,
                        UploadSchedulePolicy* policy, const P2PSessionEnv& session_env);

    // Accepts until the backlog is empty. Returns the number of peers taken on.
    int handle_read(int fd, event_info* info) override;
    int handle_error(int fd, event_info* info) override;

private:
    // Takes on one socket accepted non-blocking: false when it had to be closed again.
    bool take_on(int fd, uint32_t peer_addr);

    P2PSessionManager& m_manager;
    P2PEventHandler& m_peer_handler;
    UploadSchedulePolicy* m_policy;  // not owned
    P2PSessionEnv m_session_env;
};

}  // namespace tarn
