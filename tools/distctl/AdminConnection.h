#pragma once
// A blocking connection to an admin port, opened within a time-out.
#include <cstdint>
#include <string>

namespace tarn::distctl {

class AdminConnection {
public:
    enum class Failure { none, unknown_host, refused, timed_out, unreachable };

    AdminConnection() = default;
    ~AdminConnection();
    AdminConnection(const AdminConnection&) = delete;
    AdminConnection& operator=(const AdminConnection&) = delete;

    // Resolves `host` (a name or a dotted address) and connects. False with failure() and a
    // one-line reason() when no connection was made.
    bool open(const std::string& host, uint16_t port, int timeout_ms);

    int socket() const { return m_fd; }
    Failure failure() const { return m_failure; }
    const std::string& reason() const { return m_reason; }
    // "host:port" as given to open().
    const std::string& peer() const { return m_peer; }

private:
    bool fail(Failure failure, const std::string& reason);

    int m_fd = -1;
    Failure m_failure = Failure::none;
    std::string m_reason;
    std::string m_peer;
};

}  // namespace tarn::distctl
