#pragma once
// The notification pipe: a connected loopback TCP pair inside the process. Worker threads write
// whole records to its write end; the main thread's event server watches its read end
// (PipeResultEvent) and applies each record. The pair meets on an ephemeral port the kernel
// picks: a fixed one could be taken first by any local user and keep the server from starting.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "common/UniqueFd.h"

namespace tarn {

class NotifyPipe {
public:
    NotifyPipe() = default;
    NotifyPipe(const NotifyPipe&) = delete;
    NotifyPipe& operator=(const NotifyPipe&) = delete;

    // Connects the pair on a free port of 127.0.0.1. Only a connection coming from our own read
    // end is taken as the write end. False (logged) on failure.
    bool create();

    int read_fd() const { return m_read.get(); }
    int write_fd() const { return m_write.get(); }

    // Writes one whole record. Writers on different threads are serialised, so a record can
    // never be interleaved with another one even when the socket buffer is full. Returns the
    // byte count or -1.
    int64_t write_record(const void* data, size_t len);

    // Bytes of every record written whole so far; the reader's drain at shutdown reads up to it.
    uint64_t bytes_written() const { return m_written.load(); }

private:
    UniqueFd m_read;   // main thread
    UniqueFd m_write;  // under m_write_lock
    std::mutex m_write_lock;
    std::atomic<uint64_t> m_written{0};
};

}  // namespace tarn
