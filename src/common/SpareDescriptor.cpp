#include "common/SpareDescriptor.h"

#include <fcntl.h>
#include <sys/socket.h>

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
    m_fd.reset();
    UniqueFd peer(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
    const bool got = peer.valid();
    peer.reset();
    m_fd.reset(open_spare());
    return got ? 1 : 0;
}

}  // namespace tarn
