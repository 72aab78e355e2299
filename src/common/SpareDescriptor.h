#pragma once
// One descriptor held back for listeners: when the process has no descriptor left, accept()
// fails and the waiting connection keeps the listening socket readable on every pass of the
// event loop. Freeing the spare for a moment lets the listener accept that connection and
// close it at once, so the peer learns it was turned away and the loop is quiet again.
#include <sys/socket.h>

#include "common/UniqueFd.h"

namespace tarn {

class SpareDescriptor {
public:
    SpareDescriptor();

    // To be called after accept() on `listen_fd` failed with EMFILE or ENFILE. Returns 1 when
    // one waiting connection was accepted and closed, 0 when none was waiting, -1 when there
    // is no spare to free (the connection stays in the backlog).
    int shed_one(int listen_fd);

    // accept4() on a listener with this spare behind it: the next waiting connection, with
    // interrupted and aborted accepts retried and, when descriptors have run out, waiting
    // connections turned away through the spare (counted in `shed`). -1 with errno EAGAIN when
    // no connection is left to take; with EMFILE or ENFILE when descriptors ran out and there
    // was no spare to free; otherwise with accept's error.
    int accept(int listen_fd, sockaddr* addr, socklen_t* addr_len, int flags, int& shed);

private:
    UniqueFd m_fd;  // /dev/null
};

}  // namespace tarn
