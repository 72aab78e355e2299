/*
 * A loopback listener that never accepts. Its one backlog place is taken by its own connection, so
 * connections made later find the queue full.
 */
#include "support/StalledListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace tarn::test {

StalledListener::StalledListener() {
    // Port 0 from the zeroed address lets the kernel pick one; getsockname reads it back into
    // addr, which the filler then connects to.
    m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (m_listen_fd < 0 ||
        ::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listen_fd, 0) != 0 ||
        ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("stalled listener: bind or listen failed");
    m_port = ntohs(addr.sin_port);
    // A backlog of 0 still queues one finished connection; this one takes that place.
    m_filler_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_filler_fd < 0 ||
        ::connect(m_filler_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("stalled listener: filling the backlog failed");
}

StalledListener::~StalledListener() {
    // The filler closes before the listener it is queued on.
    if (m_filler_fd >= 0)
        ::close(m_filler_fd);
    if (m_listen_fd >= 0)
        ::close(m_listen_fd);
}

}  // namespace tarn::test
