#pragma once
// Whole-message sends and receives on a connected socket, bounded in time whether or not the
// socket is blocking or carries time-outs of its own.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarn {

class P2SSocketIO {
public:
    using Clock = std::chrono::steady_clock;

    // Sends all `length` bytes, retrying partial and interrupted sends, waiting for room in the
    // socket until `deadline`. Returns the bytes sent: fewer than `length` after an error or
    // the deadline (errno set, ETIMEDOUT for the deadline).
    static size_t send_all(int fd, const void* data, size_t length, Clock::time_point deadline);

    // Reads exactly `length` bytes by `deadline`: 1 when done, 0 when the peer closed first,
    // -1 on an error or at the deadline (errno set, ETIMEDOUT for the deadline).
    static int recv_exact(int fd, void* buffer, size_t length, Clock::time_point deadline);

    // A deadline `timeout_ms` from now; values below 1 take the protocol's default.
    static Clock::time_point deadline_after(int timeout_ms);
};

}  // namespace tarn
