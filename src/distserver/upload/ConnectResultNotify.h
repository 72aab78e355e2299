#pragma once
// The NAT probe: a connection attempt back to a peer's port 3077. A peer that accepts it is
// reachable (not behind NAT); one that refuses or stays silent is taken as behind NAT.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "distserver/event/IEventCallback.h"

namespace tarn {

class P2PEventHandler;
class P2PSession;
class P2PSessionManager;

class ConnectResultNotify : public DefaultEventCallBack {
public:
    static constexpr uint16_t kProbePort = 3077;

    ConnectResultNotify(P2PSessionManager& manager, P2PEventHandler& peer_handler,
                        IOEventServer& server, int timeout_ms);
    ~ConnectResultNotify() override;

    // Starts a non-blocking connect to the session's peer and waits for its outcome; false when
    // no probe could be started (the caller then takes the peer as behind NAT).
    bool start_probe(P2PSession& session);

    int handle_read(int fd, event_info* info) override;
    int handle_write(int fd, event_info* info) override;
    int handle_error(int fd, event_info* info) override;
    void handle_timeout(int fd, event_info* info) override;

    // Probes under way, for tests and status.
    size_t probe_count() const { return m_probes.size(); }
    // For tests: the port probes connect to (the real one is fixed).
    void set_probe_port(uint16_t port) { m_probe_port = port; }

private:
    struct Probe {
        int peer_fd = -1;
        uint32_t peer_addr = 0;  // network byte order
    };
    // The peer a probe tests, for the log; "?" for a socket that is not a probe.
    std::string probe_address(int probe_fd) const;
    // Closes the probe and gives the peer's session its NAT type.
    void finish(int probe_fd, uint8_t nated);

    // Main thread only.
    P2PSessionManager& m_manager;
    P2PEventHandler& m_peer_handler;
    IOEventServer& m_server;
    int m_timeout_ms;
    uint16_t m_probe_port = kProbePort;
    std::map<int, Probe> m_probes;  // probe socket -> the peer it tests
};

}  // namespace tarn
