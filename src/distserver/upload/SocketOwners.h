#pragma once
// Which connection holds each socket number, readable by the send-file workers without a
// system call. A worker writes to a socket only while the connection that queued the request
// still holds its number: a number closed and given to a new connection, even one from the
// same address, is refused. The main thread claims a number for each new connection and lets
// it go before the socket is closed.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tarn {

class SocketOwners {
public:
    SocketOwners() = default;
    ~SocketOwners();
    SocketOwners(const SocketOwners&) = delete;
    SocketOwners& operator=(const SocketOwners&) = delete;

    // Main thread: a new connection on `fd`; its id, never 0. 0 when the number is out of
    // range: such a connection owns nothing, and every request it makes is refused.
    uint64_t claim(int fd);
    // Main thread: connection `id` lets go of `fd`. A later owner of the number keeps it.
    void release(int fd, uint64_t id);
    // Any thread.
    bool owns(int fd, uint64_t id) const;

private:
    using Slot = std::atomic<uint64_t>;
    static constexpr size_t kChunkBits = 12;
    static constexpr size_t kChunkSize = size_t(1) << kChunkBits;
    // 4 Mi socket numbers, above any open-file limit the kernel allows by default.
    static constexpr size_t kChunks = 1024;

    Slot* slot(int fd) const;

    // Chunks are made by the main thread on first use and only freed with the table, so a
    // worker that found one may keep reading it.
    std::array<std::atomic<Slot*>, kChunks> m_chunks{};
    uint64_t m_last_id = 0;  // main thread only
};

}  // namespace tarn
