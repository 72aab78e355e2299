/*
 * Binds a loopback socket of the given type to a kernel-chosen port, listening when it is a stream
 * socket. It pairs the socket with a wake pipe, so a thread blocked in wait_readable can be
 * released by wake from another thread. A setup failure closes the socket and throws the caller's
 * message with errno. close releases all three descriptors and sets them to -1, so calling it from
 * both stop and the destructor closes nothing twice.
 */
#include "support/LoopbackWakeSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tarn::test {

LoopbackWakeSocket::LoopbackWakeSocket(int type, const std::string& failure) {
    m_fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the kernel picks one.
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        (type == SOCK_STREAM && ::listen(m_fd, SOMAXCONN) != 0) ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(m_wake_pipe, O_CLOEXEC) != 0) {
        // Saved before close, which could overwrite errno.
        const int err = errno;
        if (m_fd >= 0)
            ::close(m_fd);
        throw std::runtime_error(failure + ", errno=" + std::to_string(err));
    }
    m_port = ntohs(addr.sin_port);
}

LoopbackWakeSocket::~LoopbackWakeSocket() {
    close();
}

bool LoopbackWakeSocket::wait_readable() const {
    for (;;) {
        struct pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake_pipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // Any activity on the socket, including an error, counts as readable unless the pipe is
        // signalled. The wake byte is never read, so every later call also returns false.
        return fds[1].revents == 0;
    }
}

void LoopbackWakeSocket::wake() {
    const char wake = 'x';
    (void)!::write(m_wake_pipe[1], &wake, 1);
}

void LoopbackWakeSocket::close() {
    // Reset to -1 after closing so a second call skips them.
    for (int* fd : {&m_fd, &m_wake_pipe[0], &m_wake_pipe[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

}  // namespace tarn::test
