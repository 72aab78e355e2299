/*
 * Owns the monitor sessions in a map keyed by socket descriptor. add refuses a second session for
 * a socket, find lends a raw pointer, and remove destroys the session.
 */
#include "monitor/MonitorSessionManager.h"

#include "common/Logging.h"

TARN_CLASS_LOGGER(MonitorSessionManager)

namespace tarn {

bool MonitorSessionManager::add(std::unique_ptr<MonitorClientSession>& session) {
    if (!session)
        return false;
    const int fd = session->socket();
    // The duplicate check comes before the move, so a refused session stays in the caller's
    // pointer.
    if (m_sessions.count(fd) != 0)
        return false;
    m_sessions[fd] = std::move(session);
    return true;
}

MonitorClientSession* MonitorSessionManager::find(int fd) const {
    auto it = m_sessions.find(fd);
    return it == m_sessions.end() ? nullptr : it->second.get();
}

bool MonitorSessionManager::remove(int fd) {
    auto it = m_sessions.find(fd);
    if (it == m_sessions.end())
        return false;
    // Erasing destroys the session, so pointers obtained from find dangle from here on.
    m_sessions.erase(it);
    LOG4CPLUS_INFO(logger(), "monitor client session identified by fd " << fd << " removed now.");
    return true;
}

}  // namespace tarn
