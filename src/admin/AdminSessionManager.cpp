/*
 * Keeps the admin sessions keyed by their socket descriptor and owns each one.
 */
#include "admin/AdminSessionManager.h"

#include "common/Logging.h"

TARN_CLASS_LOGGER(AdminSessionManager)

namespace tarn {

// Takes ownership only on success; a null session or a descriptor already present returns false
// and leaves the caller's pointer untouched.
bool AdminSessionManager::add(std::unique_ptr<AdminClientSession>& session) {
    if (!session)
        return false;
    const int fd = session->socket();
    if (m_sessions.count(fd) != 0)
        return false;
    m_sessions[fd] = std::move(session);
    return true;
}

AdminClientSession* AdminSessionManager::find(int fd) const {
    auto it = m_sessions.find(fd);
    return it == m_sessions.end() ? nullptr : it->second.get();
}

bool AdminSessionManager::remove(int fd) {
    auto it = m_sessions.find(fd);
    if (it == m_sessions.end())
        return false;
    // Erasing the entry destroys the session.
    m_sessions.erase(it);
    LOG4CPLUS_INFO(logger(), "admin client session identified by fd " << fd << " removed now.");
    return true;
}

}  // namespace tarn
