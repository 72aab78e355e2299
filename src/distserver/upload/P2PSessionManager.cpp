/*
 * Keeps the live peer sessions in a map keyed by socket descriptor, alongside a count of sessions
 * per remote address; add and remove update both together. remove takes a session out, releases
 * its socket hold and settles its file statistics, then passes it to the session logger or deletes
 * it. The remaining methods forward the sessions' per-peer lookups to the tables held in
 * PeerLists.
 */
#include "distserver/upload/P2PSessionManager.h"

#include <unistd.h>

#include "common/Logging.h"
#include "distserver/upload/P2PSessionLogger.h"

TARN_CLASS_LOGGER(P2PSessionManager)

namespace tarn {

P2PSessionManager::P2PSessionManager(PeerLists& lists, P2PSessionLogger* logger)
    : m_lists(lists), m_logger(logger) {}

P2PSessionManager::~P2PSessionManager() = default;

bool P2PSessionManager::add(std::unique_ptr<P2PSession>& session) {
    if (!session) {
        return false;
    }
    const int fd = session->get_socket();
    // On a duplicate descriptor nothing is moved, so the caller's pointer still owns the session.
    if (m_sessions.count(fd) != 0) {
        return false;
    }
    ++m_per_address[session->get_remote_addr()];
    m_sessions.emplace(fd, std::move(session));
    return true;
}

int32_t P2PSessionManager::sessions_from(uint32_t address) const {
    auto it = m_per_address.find(address);
    return it == m_per_address.end() ? 0 : it->second;
}

P2PSession* P2PSessionManager::find(int fd) const {
    auto it = m_sessions.find(fd);
    return it == m_sessions.end() ? nullptr : it->second.get();
}

bool P2PSessionManager::remove(int fd) {
    auto it = m_sessions.find(fd);
    if (it == m_sessions.end()) {
        return false;
    }
    std::unique_ptr<P2PSession> session = std::move(it->second);
    m_sessions.erase(it);
    // The count is erased when it reaches zero, so m_per_address only holds addresses with live
    // sessions and sessions_from reports 0 for the rest.
    auto count = m_per_address.find(session->get_remote_addr());
    if (count != m_per_address.end() && --count->second <= 0)
        m_per_address.erase(count);
    // Both steps must come before the logger takes the session. Once add succeeds the logger
    // thread may delete it at any time, so nothing here touches the session afterwards.
    session->release_socket();
    session->update_seedfile_stat();
    if (m_logger != nullptr) {
        // If the queue is full, the session stays in the local pointer and is deleted when this
        // function returns, without a log line.
        if (m_logger->add(session.get())) {
            session.release();  // the logger owns it now
        } else {
            LOG4CPLUS_WARN(logger(), "failed to add removed sesesion to logger queue!");
        }
    }
    LOG4CPLUS_DEBUG(logger(), "p2p session identified by fd " << fd << " removed now.");
    return true;
}

void P2PSessionManager::remove_all() {
    while (!m_sessions.empty()) {
        // The descriptor is copied before remove erases its entry. Each pass removes one session,
        // so the loop ends. The socket is closed here because remove leaves that to its caller.
        const int fd = m_sessions.begin()->first;
        remove(fd);
        ::close(fd);
    }
}

bool P2PSessionManager::get_refused_times(uint64_t key, uint16_t& times) {
    return m_lists.refused_peers().get(key, times);
}

void P2PSessionManager::put_refused_times(uint64_t key, uint16_t times) {
    m_lists.refused_peers().put(key, times);
}

bool P2PSessionManager::get_recent_peer(uint32_t address, uint64_t& first_seen_ms) {
    return m_lists.recent_peers().get(address, first_seen_ms);
}

void P2PSessionManager::put_recent_peer(uint32_t address, uint64_t first_seen_ms) {
    m_lists.recent_peers().put(address, first_seen_ms);
}

bool P2PSessionManager::get_nat_type(uint32_t address, uint8_t& nated) {
    return m_lists.nat_types().get(address, nated);
}

}  // namespace tarn
