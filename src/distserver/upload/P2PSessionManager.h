#pragma once
// Owner of the live peer sessions, by socket. A removed session goes to the session logger,
// which writes its line and deletes it. Also the sessions' window on the per-peer lists.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>

#include "distserver/upload/P2PSession.h"
#include "distserver/upload/PeerLists.h"

namespace tarn {

class P2PSessionLogger;

class P2PSessionManager : public P2PPeerLists {
public:
    // `logger` null: removed sessions are deleted without a log line.
    P2PSessionManager(PeerLists& lists, P2PSessionLogger* logger);
    ~P2PSessionManager() override;
    P2PSessionManager(const P2PSessionManager&) = delete;
    P2PSessionManager& operator=(const P2PSessionManager&) = delete;

    // False, and the session is given back, when its socket already has a session.
    bool add(std::unique_ptr<P2PSession>& session);
    P2PSession* find(int fd) const;
    // Lets the session's hold on its socket go, settles its file statistics and hands it to
    // the logger. False when the socket has no session. The caller closes the socket and
    // unregisters it.
    bool remove(int fd);
    size_t size() const { return m_sessions.size(); }
    // Sessions of peers connected from `address` (network byte order).
    int32_t sessions_from(uint32_t address) const;
    // At shutdown, once no worker writes to peer sockets any more: every session is removed
    // (so that it is logged) and its socket closed.
    void remove_all();

    bool get_refused_times(uint64_t key, uint16_t& times) override;
    void put_refused_times(uint64_t key, uint16_t times) override;
    bool get_recent_peer(uint32_t address, uint64_t& first_seen_ms) override;
    void put_recent_peer(uint32_t address, uint64_t first_seen_ms) override;
    bool get_nat_type(uint32_t address, uint8_t& nated) override;
    int32_t session_count() override { return static_cast<int32_t>(m_sessions.size()); }

    void put_nat_type(uint32_t address, uint8_t nated) { m_lists.nat_types().put(address, nated); }

private:
    // Main thread only, like everything here.
    PeerLists& m_lists;
    P2PSessionLogger* m_logger;  // not owned
    std::map<int, std::unique_ptr<P2PSession>> m_sessions;
    std::unordered_map<uint32_t, int32_t> m_per_address;  // sessions by remote address
};

}  // namespace tarn
