/*
 * Provides bounded whole-message socket I/O. send_all and recv_exact issue non-blocking calls.
 * Whenever the socket has no room or no data, they wait in wait_ready until one shared deadline,
 * so even a blocking socket cannot stall past it. deadline_after turns a time-out in milliseconds
 * into that deadline.
 */
#include "p2scommand/P2SSocketIO.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "p2scommand/P2SProtocol.h"

namespace tarn {

namespace {

// Waits until the socket is ready for `events` or the deadline passes: 1 ready, 0 deadline
// (errno ETIMEDOUT), -1 error.
int wait_ready(int fd, short events, P2SSocketIO::Clock::time_point deadline) {
    for (;;) {
        // Rounded up, so that a remainder under a millisecond still polls for 1 ms instead of
        // making a zero-length poll that returns at once.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - P2SSocketIO::Clock::now());
        if (left.count() <= 0) {
            errno = ETIMEDOUT;
            return 0;
        }
        struct pollfd pfd = {fd, events, 0};
        const int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
        // Readiness also covers error and hang-up events; the send or recv that follows then
        // reports the actual failure.
        if (rc > 0)
            return 1;
        // A poll time-out or EINTR loops back. The next pass either finds the deadline passed or
        // polls for whatever time is left.
        if (rc < 0 && errno != EINTR)
            return -1;
    }
}

}  // namespace

P2SSocketIO::Clock::time_point P2SSocketIO::deadline_after(int timeout_ms) {
    return Clock::now() +
           std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : kP2SDefaultTimeoutMs);
}

size_t P2SSocketIO::send_all(int fd, const void* data, size_t length, Clock::time_point deadline) {
    const char* p = static_cast<const char*>(data);
    size_t sent = 0;
    while (sent < length) {
        // MSG_DONTWAIT keeps a blocking socket from waiting outside the deadline. MSG_NOSIGNAL
        // turns a closed peer into an EPIPE error instead of a signal.
        const ssize_t n = ::send(fd, p + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            break;
        if (wait_ready(fd, POLLOUT, deadline) <= 0)
            break;
    }
    return sent;
}

int P2SSocketIO::recv_exact(int fd, void* buffer, size_t length, Clock::time_point deadline) {
    char* p = static_cast<char*>(buffer);
    size_t got = 0;
    while (got < length) {
        const ssize_t n = ::recv(fd, p + got, length - got, MSG_DONTWAIT);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        // A close in the middle of a message also returns 0, and the bytes read so far are not
        // reported.
        if (n == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -1;
        if (wait_ready(fd, POLLIN, deadline) <= 0)
            return -1;
    }
    return 1;
}

}  // namespace tarn
