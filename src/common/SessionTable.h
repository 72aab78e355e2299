#pragma once
// The sessions of one listening port, by socket; main thread only. A port's session manager is
// this table under its own name, which its log lines carry.
#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "common/Logging.h"

namespace tarn {

// Session: a class with `int socket() const`; deleting it closes the socket.
template <class Session>
class SessionTable {
public:
    // logger_name: the owner's class name; kind: what the port is called in the log ("admin").
    SessionTable(const char* logger_name, const char* kind)
        : m_logger(class_logger(logger_name)), m_kind(kind) {}

    // False, and the session is given back, when its socket already has one.
    bool add(std::unique_ptr<Session>& session) {
        if (!session)
            return false;
        const int fd = session->socket();
        if (m_sessions.count(fd) != 0)
            return false;
        m_sessions[fd] = std::move(session);
        return true;
    }

    Session* find(int fd) const {
        auto it = m_sessions.find(fd);
        return it == m_sessions.end() ? nullptr : it->second.get();
    }

    // Deletes the session, which closes its socket; the caller unregisters the socket first.
    // False when the socket has no session.
    bool remove(int fd) {
        auto it = m_sessions.find(fd);
        if (it == m_sessions.end())
            return false;
        m_sessions.erase(it);
        LOG4CPLUS_INFO(m_logger,
                       m_kind << " client session identified by fd " << fd << " removed now.");
        return true;
    }

    size_t size() const { return m_sessions.size(); }

private:
    log4cplus::Logger m_logger;
    std::string m_kind;
    std::map<int, std::unique_ptr<Session>> m_sessions;
};

}  // namespace tarn
