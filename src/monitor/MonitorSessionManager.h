#pragma once
// Owner of the monitor port's sessions, by socket. Main thread only.
#include <cstddef>
#include <map>
#include <memory>

#include "monitor/MonitorClientSession.h"

namespace tarn {

class MonitorSessionManager {
public:
    // False, and the session is given back, when its socket already has one.
    bool add(std::unique_ptr<MonitorClientSession>& session);
    MonitorClientSession* find(int fd) const;
    // Deletes the session, which closes its socket; the caller unregisters the socket first.
    // False when the socket has no session.
    bool remove(int fd);
    size_t size() const { return m_sessions.size(); }

private:
    std::map<int, std::unique_ptr<MonitorClientSession>> m_sessions;
};

}  // namespace tarn
