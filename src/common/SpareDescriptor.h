#pragma once
// One descriptor held back for listeners: when the process has no descriptor left, accept()
// fails and the waiting connection keeps the listening socket readable on every pass of the
// event loop. Freeing the spare for a moment lets the listener accept that connection and
// close it at once, so the peer learns it was turned away and the loop is quiet again.
#include "common/UniqueFd.h"

namespace tarn {

class SpareDescriptor {
public:
    SpareDescriptor();

    // To be called after accept() on `listen_fd` failed with EMFILE or ENFILE. Returns 1 when
    // one waiting connection was accepted and closed, 0 when none was waiting, -1 when there
    // is no spare to free (the connection stays in the backlog).
    int shed_one(int listen_fd);

private:
    UniqueFd m_fd;  // /dev/null
};

}  // namespace tarn
