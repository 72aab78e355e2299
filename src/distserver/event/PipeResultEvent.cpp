/*
 * Reassembles the notification pipe's byte stream into records and routes each one to the kind
 * registered for its type word. handle_read and drain both feed received bytes into take. take
 * keeps the partial record in m_pending, the bytes of an oversized record still to step over in
 * m_skip, and the running byte count in m_read. front_record_size asks the kind's measure how long
 * the front record is. A kind must be registered before bytes of its type arrive, or its records
 * are stepped over four bytes at a time.
 */
#include "distserver/event/PipeResultEvent.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "common/LittleEndian.h"
#include "common/Logging.h"
#include "distserver/event/IOEventServer.h"
#include "distserver/event/NotifyPipe.h"

TARN_CLASS_LOGGER(PipeResultEvent)

namespace tarn {

namespace {

constexpr int kMaxReadsPerEvent = 16;
// Writers have ended when the drain runs: their last bytes are already in the socket or on the
// loopback's way to it.
constexpr auto kDrainWait = std::chrono::seconds(1);

}  // namespace

bool PipeResultEvent::register_kind(PipeRecordKind kind) {
    // measure is the only member take cannot do without; the first kind registered for a type
    // stays, and a later one is refused.
    if (!kind.measure) {
        LOG4CPLUS_ERROR(logger(), "pipe record kind '" << kind.name << "' cannot be measured");
        return false;
    }
    const auto [at, added] = m_kinds.emplace(kind.type, std::move(kind));
    if (!added) {
        LOG4CPLUS_ERROR(logger(), "pipe record type " << at->first << " is already taken by '"
                                                      << at->second.name << "'");
    }
    return added;
}

int PipeResultEvent::handle_read(int fd, event_info*) {
    LOG4CPLUS_DEBUG(logger(), "pipe fd " << fd << " is readable now.");
    char chunk[4096];
    // Busy writers must not keep the loop here: what is left is read on the next pass.
    for (int reads = 0; reads < kMaxReadsPerEvent; ++reads) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            take(chunk, static_cast<size_t>(n), false);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!m_pending.empty()) {
                LOG4CPLUS_DEBUG(logger(), "read pipe result, " << m_pending.size()
                                                               << " bytes wait for the rest");
            }
            return 0;
        }
        // The write end lives as long as the process, so this only happens when the pipe is
        // broken; stop watching it rather than spin on an endless end-of-stream.
        if (n == 0) {
            LOG4CPLUS_WARN(logger(), "read pipe result, but return 0 (EOF)!!");
        } else {
            LOG4CPLUS_ERROR(logger(), "read pipe result failed, errno=" << errno);
        }
        // notify_fd_closed drops the pipe's registration so the loop stops reporting it.
        if (get_event_server() != nullptr) {
            get_event_server()->notify_fd_closed(fd);
        }
        return -1;
    }
    return 0;
}

void PipeResultEvent::drain(const NotifyPipe& pipe) {
    // m_read counts every byte received since the start, handle_read's included, so comparing it
    // with the writer's cumulative count gives what is still in flight: written 1000 and read 940
    // leaves 60 bytes to wait for.
    const uint64_t written = pipe.bytes_written();
    const auto deadline = std::chrono::steady_clock::now() + kDrainWait;
    size_t released = 0;
    char chunk[4096];
    while (m_read < written) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            LOG4CPLUS_WARN(logger(), "notification pipe: " << written - m_read
                                                           << " written bytes never arrived");
            break;
        }
        pollfd p{pipe.read_fd(), POLLIN, 0};
        // poll waits at most the time left before the deadline; a real poll failure ends the
        // drain, and an interrupt just retries.
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        const ssize_t n = ::recv(pipe.read_fd(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            // Draining passes discard true, so records are released through their kind's discard
            // and never handled.
            released += take(chunk, static_cast<size_t>(n), true);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            break;
        }
    }
    if (released > 0) {
        LOG4CPLUS_INFO(logger(), "notification pipe: " << released
                                                       << " records left unread at shutdown, "
                                                          "released");
    }
    if (!m_pending.empty()) {
        LOG4CPLUS_WARN(logger(), "notification pipe: an incomplete record of "
                                     << m_pending.size() << " bytes dropped at shutdown");
        m_pending.clear();
    }
}

size_t PipeResultEvent::front_record_size(const PipeRecordKind*& kind) const {
    kind = nullptr;
    if (m_pending.size() < kPipeTypeSize) {
        return 0;
    }
    const auto found = m_kinds.find(load_le32(m_pending.data()));
    if (found == m_kinds.end()) {
        // Unknown word: step over it and look for a record behind it.
        return kPipeTypeSize;
    }
    kind = &found->second;
    // measure sees every pending byte, not just the front record, and may return 0 to ask for
    // more.
    return kind->measure(reinterpret_cast<const uint8_t*>(m_pending.data()), m_pending.size());
}

size_t PipeResultEvent::take(const char* data, size_t length, bool discard) {
    // Counted before skipping, since drain compares it with the bytes written.
    m_read += length;
    // Bytes of an oversized record that are still arriving are dropped before anything is
    // appended.
    const size_t skipped = std::min(m_skip, length);
    m_skip -= skipped;
    m_pending.append(data + skipped, length - skipped);
    size_t passed = 0;
    for (;;) {
        const PipeRecordKind* kind = nullptr;
        const size_t size = front_record_size(kind);
        if (size == 0) {
            return passed;
        }
        if (kind != nullptr && kind->max_size > 0 && size > kind->max_size) {
            if (kind->oversized) {
                kind->oversized(size);
            }
            // Skip the rest as it arrives so that the next record is found where it starts.
            const size_t drop = std::min(m_pending.size(), size);
            // Example: a kind with max_size 2048 measures 5000 while 1000 bytes are pending. Those
            // 1000 bytes go and m_skip becomes 4000. Of the next 4096-byte chunk, the first 4000
            // bytes are skipped and 96 are appended.
            m_skip = size - drop;
            m_pending.erase(0, drop);
            continue;
        }
        if (m_pending.size() < size) {
            return passed;
        }
        if (kind != nullptr) {
            const auto* record = reinterpret_cast<const uint8_t*>(m_pending.data());
            // The handler gets a pointer into m_pending, valid until the erase below.
            if (!discard && kind->handle) {
                kind->handle(record, size);
            } else {
                if (!discard) {
                    LOG4CPLUS_WARN(logger(), "no handler for " << kind->name << ", dropped.");
                }
                if (kind->discard) {
                    kind->discard(record, size);
                }
            }
            // A record counts as passed whether it was handled or discarded; unknown words do not
            // count.
            ++passed;
        }
        m_pending.erase(0, size);
    }
}

}  // namespace tarn
