/*
 * Keeps one descriptor on /dev/null open. shed_one gives it up for a moment so that one waiting
 * connection can be accepted and closed, then takes it back. accept retries accept4 and calls
 * shed_one each time descriptors have run out.
 */
#include "common/SpareDescriptor.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

namespace tarn {

namespace {

int open_spare() {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace

SpareDescriptor::SpareDescriptor() : m_fd(open_spare()) {}

int SpareDescriptor::shed_one(int listen_fd) {
    if (!m_fd) {
        // Taken again here in case descriptors were freed since it was lost.
        m_fd.reset(open_spare());
        return -1;
    }
    // Closing the spare frees one descriptor slot for the accept4 that follows.
    m_fd.reset();
    UniqueFd peer(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
    const bool got = peer.valid();
    peer.reset();
    // When this open fails, m_fd stays empty and the next call tries again before it returns -1.
    m_fd.reset(open_spare());
    return got ? 1 : 0;
}

int SpareDescriptor::accept(int listen_fd, sockaddr* addr, socklen_t* addr_len, int flags,
                            int& shed) {
    // accept4 overwrites *addr_len with the real address length, so the caller's capacity is put
    // back before each try.
    const socklen_t capacity = addr_len != nullptr ? *addr_len : 0;
    for (;;) {
        if (addr_len != nullptr)
            *addr_len = capacity;
        const int fd = ::accept4(listen_fd, addr, addr_len, flags);
        if (fd >= 0)
            return fd;
        const int err = errno;
        if (err == EINTR || err == ECONNABORTED)
            continue;
        if (err == EMFILE || err == ENFILE) {
            const int r = shed_one(listen_fd);
            if (r > 0) {
                ++shed;
                continue;
            }
            // With no connection waiting the result is EAGAIN; with no spare the original EMFILE
            // or ENFILE is kept.
            errno = r == 0 ? EAGAIN : err;
        }
        return -1;
    }
}

}  // namespace tarn
