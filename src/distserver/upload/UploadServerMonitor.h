#pragma once
// Handler of the upload port's listening socket: accepts peers and gives each a P2PSession.
#include "common/SpareDescriptor.h"
#include "common/UniqueFd.h"
#include "distserver/event/IEventCallback.h"

namespace tarn {

class P2PEventHandler;
class P2PSessionManager;
class UploadSchedulePolicy;
struct UploadContext;

class UploadServerMonitor : public DefaultEventCallBack {
public:
    static constexpr int kMinSendBufferBytes = 131072;

    // Every new session is built with `context`, which outlives them; `policy` decides whether
    // another peer may connect.
    UploadServerMonitor(P2PSessionManager& manager, P2PEventHandler& peer_handler,
                        UploadSchedulePolicy& policy, const UploadContext& context);

    // Accepts until the backlog is empty. Returns the number of peers taken on. When the process
    // is out of descriptors, the waiting peers are accepted and closed at once, so that they
    // learn it and the listener stops reporting them; so is a peer whose address already holds
    // the per-address limit of sessions.
    int handle_read(int fd, event_info* info) override;
    int handle_error(int fd, event_info* info) override;

private:
    // Takes on one socket accepted non-blocking: false when it had to be closed again.
    bool take_on(UniqueFd fd, uint32_t peer_addr);

    P2PSessionManager& m_manager;
    P2PEventHandler& m_peer_handler;
    UploadSchedulePolicy& m_policy;
    const UploadContext& m_context;
    SpareDescriptor m_spare;
};

}  // namespace tarn
