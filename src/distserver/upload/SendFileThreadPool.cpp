#include "distserver/upload/SendFileThreadPool.h"

#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/AppClock.h"
#include "common/FileInfo.h"
#include "common/Logging.h"
#include "common/SocketIo.h"
#include "distserver/upload/SendFileHandler.h"
#include "distserver/upload/UploadSettings.h"
#include "p2pcommand/P2PCommandGet.h"
#include "p2pcommand/P2PCommandGetResp.h"
#include "p2pcommand/P2PCommandRequest.h"
#include "p2pcommand/P2PCommandRequestResp.h"
#include "p2pcommand/P2PProtocol.h"

TARN_CLASS_LOGGER(SendFileThreadPool)

namespace tarn {

namespace {

constexpr size_t kChunk = 4096;
// Largest envelope: REQUESTRESP at version 54 in the tmp framing is 34 bytes; GETRESP is 32.
constexpr uint32_t kEnvelopeMax = 64;

bool would_block(int e) {
    return e == EAGAIN || e == EWOULDBLOCK;
}

void write_le64(uint8_t* to, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        to[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

uintptr_t page_size() {
    static const uintptr_t size = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// Whether every page of the mapped range is in the page cache. A range too long to look at in
// one go counts as not.
bool in_page_cache(const uint8_t* data, uint64_t len) {
    const uintptr_t page = page_size();
    const uintptr_t from = reinterpret_cast<uintptr_t>(data) & ~(page - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(data) + len + page - 1) & ~(page - 1);
    unsigned char pages[SendFileThreadPool::kMappedBatchBytes / 4096 + 2];
    const size_t count = (to - from) / page;
    if (count > sizeof pages || ::mincore(reinterpret_cast<void*>(from), to - from, pages) != 0) {
        return false;
    }
    return std::all_of(pages, pages + count, [](unsigned char p) { return (p & 1) != 0; });
}

// Asks the kernel to read the mapped range in now, in one go sized by the range. Without it
// the copy into the socket faults the pages in one at a time, each fault reading the device's
// read-ahead window around itself whatever the request's size, and under a page cache smaller
// than the library most of that window is reclaimed before anyone sends it. Pages already in
// the cache are only looked up. Advice only: a failure changes nothing that follows.
void read_ahead(const uint8_t* data, uint64_t len) {
    const uintptr_t page = page_size();
    const uintptr_t from = reinterpret_cast<uintptr_t>(data) & ~(page - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(data) + len + page - 1) & ~(page - 1);
    ::madvise(reinterpret_cast<void*>(from), to - from, MADV_WILLNEED);
}

// Drops the whole pages of a sent range from the workers' page tables (they stay in the page
// cache, for other requests and other processes): reclaim can then take them without
// unmapping them first, and the next request for them maps them again on its copy.
void release(const uint8_t* data, uint64_t len) {
    const uintptr_t page = page_size();
    const uintptr_t from = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(data) + len) & ~(page - 1);
    if (to > from) {
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    }
}

}  // namespace

SendFileThreadPool::SendFileThreadPool(const UploadSettings& settings, ResultWriter writer,
                                       const AppClock& clock)
    : m_writer(std::move(writer)), m_clock(clock) {
    const int threads = settings.sendfile_threads;
    m_queue_capacity = settings.max_connections;
    m_check_file_before_send = settings.check_file_before_send;
    if (threads <= 0) {
        LOG4CPLUS_ERROR(logger(), "invalid sendfile thread number: " << threads);
        return;
    }
    if (m_queue_capacity < 1) {
        LOG4CPLUS_ERROR(logger(), "sendfile queue capacity is invalid: " << m_queue_capacity);
    }
    for (int i = 0; i < threads; ++i) {
        m_queues.push_back(std::make_unique<SDQueue<SendFileRequestEx>>(m_queue_capacity));
    }
    m_queue_stats.resize(static_cast<size_t>(threads));
}

SendFileThreadPool::~SendFileThreadPool() {
    request_stop();
    join();
}

bool SendFileThreadPool::start() {
    if (m_started) {
        LOG4CPLUS_WARN(logger(), "sendfile threads have been started, num=" << m_workers.size());
        return true;
    }
    for (auto& queue : m_queues) {
        m_workers.push_back(std::make_unique<SendFileHandler>(*this, *queue));
        if (!m_workers.back()->start()) {
            // Every size has its queue: a pool short of a worker would leave the requests of
            // some files waiting for good.
            m_workers.pop_back();
            request_stop();
            join();
            return false;
        }
    }
    m_started = true;
    LOG4CPLUS_INFO(logger(), "total " << m_workers.size() << " sendfile thread started now.");
    return true;
}

void SendFileThreadPool::request_stop() {
    for (size_t i = 0; i < m_workers.size(); ++i) {
        m_workers[i]->request_stop();
        // Wakes the worker at once; a request without a socket is never served.
        m_queues[i]->push(SendFileRequestEx(), -1);
    }
}

void SendFileThreadPool::join() {
    for (auto& worker : m_workers) {
        worker->join();
    }
    m_workers.clear();
}

int SendFileThreadPool::queue_of(uint64_t file_size) const {
    auto it = m_file_queue.find(file_size);
    return it == m_file_queue.end() ? -1 : it->second;
}

int SendFileThreadPool::choose_queue() {
    for (size_t i = 0; i < m_queue_stats.size(); ++i) {
        if (m_queue_stats[i].files == 0) {
            return static_cast<int>(i);
        }
    }
    // Early in a window the previous window says more about a queue's load than the few
    // requests counted so far.
    const bool use_prev = int64_t(m_since_reset) * 5 < kWindowRequests &&
                          m_requests_ever >= uint64_t(kWindowRequests);
    int best = -1;
    int best_count = 0;
    for (size_t i = 0; i < m_queue_stats.size(); ++i) {
        const int count = use_prev ? m_queue_stats[i].prev : m_queue_stats[i].recent;
        if (count < kWindowRequests && (best < 0 || count < best_count)) {
            best = static_cast<int>(i);
            best_count = count;
        }
    }
    return best;
}

bool SendFileThreadPool::add_request(SendFileRequestEx request) {
    int q = queue_of(request.m_file_size);
    if (q < 0) {
        q = choose_queue();
        if (q >= 0) {
            LOG4CPLUS_INFO(logger(), "new requested file(size=" << request.m_file_size
                                                                << ") will be pushed to queue #"
                                                                << q);
            ++m_queue_stats[size_t(q)].files;
            m_file_queue[request.m_file_size] = q;
        }
    }
    if (q < 0) {
        LOG4CPLUS_WARN(logger(), "!! failed to find idle queue for new sendfile request.");
        return false;
    }
    ++m_queue_stats[size_t(q)].recent;
    ++m_since_reset;
    ++m_requests_ever;
    if (m_since_reset >= kWindowRequests) {
        for (size_t i = 0; i < m_queue_stats.size(); ++i) {
            QueueStat& s = m_queue_stats[i];
            LOG4CPLUS_INFO(logger(), "before reset requests num, queue["
                                         << i << "]: prev=" << s.prev << ", recent=" << s.recent);
            s.prev = s.recent;
            s.recent = 0;
        }
        m_since_reset = 0;
    }
    request.m_enqueue_time = now_seconds();
    // The file's own worker takes its requests while it keeps up; behind a backlog a request
    // goes to the worker with the fewest waiting, so that the peers of one busy file are served
    // by several workers at once. A session has one request in the pool at a time, so its
    // requests never overtake each other.
    int target = q;
    int waiting = m_queues[size_t(q)]->size();
    for (size_t i = 0; waiting > 0 && i < m_queues.size(); ++i) {
        const int n = m_queues[i]->size();
        if (n < waiting) {
            target = static_cast<int>(i);
            waiting = n;
        }
    }
    return m_queues[size_t(target)]->push(request, -1);
}

uint64_t SendFileThreadPool::now_seconds() const {
    return static_cast<uint64_t>(m_clock.steady_seconds());
}

std::string SendFileThreadPool::status_line() {
    int q_max = 0;
    int q_pend = 0;
    int q_peak = 0;
    for (auto& queue : m_queues) {
        q_max += queue->capacity();
        q_pend += queue->size();
        q_peak += queue->peak(true);
    }
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "[sendfile, t_num=%d, t_act=%d, q_max=%d, q_pend=%d, q_pendMax=%d, "
                  "send_stat=%d/%d]",
                  thread_count(), m_active_threads.load(), q_max, q_pend, q_peak,
                  m_send_ok.exchange(0), m_send_part.exchange(0));
    return buf;
}

void SendFileThreadPool::write_result(const SendFileResult& result) {
    if (result.m_result == 1) {
        ++m_send_ok;
    } else if (result.m_result == 0 || result.m_result == SendFileResult::kPaced) {
        ++m_send_part;
    }
    m_writer(result);
}

// The connection that queued the request must still hold the socket, which costs no system
// call. Only a refused request asks the socket for its peer, to say why in the log.
bool SendFileThreadPool::socket_still_ours(const SendFileRequestEx& request) const {
    const int s = request.m_socket;
    if (m_owners.owns(s, request.m_connection)) {
        return true;
    }
    sockaddr_in addr{};
    socklen_t addr_len = sizeof addr;
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0 ||
        addr.sin_family != AF_INET) {
        LOG4CPLUS_ERROR(logger(),
                        "socket fd " << s << " is invalid, can not retrieve IP, errno=" << errno);
    } else if (addr.sin_addr.s_addr != request.m_peer_ip) {
        LOG4CPLUS_ERROR(logger(),
                        "socket fd " << s << " current IP is " << ip_to_string(addr.sin_addr.s_addr)
                                     << ", but previous IP is " << ip_to_string(request.m_peer_ip));
    } else {
        LOG4CPLUS_ERROR(logger(), "socket fd " << s << " now belongs to another connection from "
                                               << ip_to_string(request.m_peer_ip));
    }
    return false;
}

SendFileResult SendFileThreadPool::do_sendfile(SendFileRequestEx& request) {
    SendFileResult result;
    result.m_socket = static_cast<uint32_t>(request.m_socket);
    result.m_peer_ip = request.m_peer_ip;
    const int s = request.m_socket;
    const int f = request.m_file_handle;
    auto fail = [&result]() {
        result.m_result = -1;
        result.m_error = EINVAL;
        return result;
    };
    if (s < 1 || f <= 0) {
        LOG4CPLUS_ERROR(logger(), "sendfile params invalid: sock_fd=" << s << ", file_fd=" << f);
        return fail();
    }
    if (!socket_still_ours(request)) {
        return fail();
    }
    const uint64_t now = now_seconds();
    if (now >= request.m_enqueue_time + kLongWaitSecs) {
        LOG4CPLUS_WARN(logger(), "socket fd " << s << " send-file(file_fd=" << f
                                              << ") request stay in queue too long: "
                                              << now - request.m_enqueue_time << " secs.");
    }
    if (m_check_file_before_send) {
        const uint64_t size = file_size(f);
        if (size != request.m_file_size) {
            LOG4CPLUS_ERROR(logger(), "in do_sendfile filesize :" << size
                                                                  << " not equal to req filesize :"
                                                                  << request.m_file_size);
        }
    }
    int error = 0;
    const uint32_t data_before = request.m_data_sent;
    result.m_result = handle_sendfile_request(request, error);
    result.m_error = error;
    result.m_envelope_sent = request.m_envelope_sent;
    result.m_data_sent = request.m_data_sent - data_before;
    return result;
}

int SendFileThreadPool::handle_sendfile_request(SendFileRequestEx& request, int& error) {
    LOG4CPLUS_DEBUG(logger(), "handle_sendfile_request() called.");
    switch (request.m_cmd_id) {
        case P2PCommandGet::kId:
            return send_p2p_get(request, error);
        case P2PCommandRequest::kId:
            return send_p2p_request(request, error);
        default:
            LOG4CPLUS_ERROR(logger(), "unkown p2p cmd when call handle_sendfile_request().");
            error = EINVAL;
            return -1;
    }
}

// One REQUESTRESP envelope and its data per packet, many packets to a send. On return
// m_data_sent counts every data byte out so far and m_envelope_sent the envelope bytes of the
// packet in progress (0 once a packet is complete), which is where a resumed request starts
// again.
int SendFileThreadPool::send_p2p_request(SendFileRequestEx& request, int& error) {
    LOG4CPLUS_DEBUG(logger(), "send_p2p_request() called.");
    const uint64_t packet =
        request.m_max_packet_size > 0 ? request.m_max_packet_size : kDefaultPacketSize;
    return send_packets(request, packet, error);
}

// One gathered send per batch of packets instead of two system calls per packet. The data
// comes from the file's mapping, so each byte is copied once, into the socket, with no read
// per request (one mincore per batch says whether its pages must come from the disk); on
// loopback and for the peers' packet sizes this costs less than sendfile(2), whose pages the
// stack must track one by one. Where the file
// cannot be mapped, its data is read into a buffer first, kGatherBytes at a time. The bytes on
// the wire are the same as packet by packet, and a packet larger than a batch simply spans
// several.
int SendFileThreadPool::send_packets(SendFileRequestEx& request, uint64_t packet, int& error) {
    static_assert(kGatherBytes % 4096 == 0, "whole pages per read");
    struct Piece {
        uint8_t envelope[kEnvelopeMax];
        uint32_t env_len;
        uint32_t env_from;  // envelope bytes already out before this send
        uint64_t size;      // data bytes of the packet
        uint64_t from;      // data bytes of the packet already out before this send
        uint64_t to;        // data bytes of the packet out once this send is complete
    };
    // Two iovecs per packet at most, within the most one send takes.
    constexpr size_t kMaxPieces = 512;
    thread_local std::unique_ptr<Piece[]> pieces(new Piece[kMaxPieces]);
    iovec iov[2 * kMaxPieces];

    const uint64_t length = request.m_length;
    const std::shared_ptr<const FileMapping> mapping =
        m_mappings.map(request.m_file_handle, request.m_offset + length, m_clock.steady_ms());
    const uint8_t* const mapped = mapping ? mapping->data() + request.m_offset : nullptr;
    thread_local std::unique_ptr<uint8_t[]> buffer;
    if (mapped == nullptr && !buffer) {
        buffer.reset(new uint8_t[kGatherBytes]);
    }
    const uint64_t batch_max = mapped != nullptr ? kMappedBatchBytes : kGatherBytes;
    // One response object encodes every envelope; only the packet's place and size change.
    P2PCommandRequestResp resp;
    resp.set_tmp_protocol(request.m_tmp_protocol != 0);
    resp.set_header(response_version(request.m_version), 0);
    resp.m_result = 0;
    resp.m_file_handle = request.m_file_handle;
    // Whole packets differ only in their offset: their envelope is encoded once here and
    // copied, the offset written in. The tmp framing draws fresh random words for every
    // envelope, so there each one is encoded in full.
    uint8_t whole[kEnvelopeMax];
    uint32_t whole_len = 0;
    uint32_t offset_at = 0;
    if (request.m_tmp_protocol == 0 && packet < length) {
        resp.m_offset = request.m_offset;
        resp.m_count = packet;
        whole_len = sizeof whole;
        if (!resp.encode(whole, whole_len)) {
            error = EINVAL;
            return -1;
        }
        offset_at = resp.offset_position();
    }

    // The allowance ends the request early, possibly inside a packet: a packet's envelope goes
    // out only with data of its own, and a resumed request picks up exactly there.
    const uint64_t stop = length - request.m_data_sent > request.m_allowance
                              ? request.m_data_sent + request.m_allowance
                              : length;
    while (request.m_data_sent < stop) {
        // The batch: packets from the one in progress on, up to batch_max bytes of data.
        size_t count = 0;
        size_t iov_count = 0;
        uint64_t data_len = 0;
        uint64_t pos = request.m_data_sent;
        uint64_t wire = 0;
        while (pos < stop && count < kMaxPieces) {
            const uint64_t index = pos / packet;
            const uint64_t start = index * packet;
            const uint64_t size = std::min<uint64_t>(packet, length - start);
            const uint64_t from = pos - start;
            if (data_len + (size - from) > batch_max && count > 0) {
                break;
            }
            const uint64_t to = std::min({size, from + (batch_max - data_len), stop - start});
            Piece& p = pieces[count];
            if (whole_len > 0 && size == packet) {
                std::memcpy(p.envelope, whole, whole_len);
                p.env_len = whole_len;
                if (offset_at > 0) {
                    write_le64(p.envelope + offset_at, request.m_offset + start);
                }
            } else {
                resp.m_offset = request.m_offset + start;
                resp.m_count = size;
                p.env_len = sizeof p.envelope;
                if (!resp.encode(p.envelope, p.env_len)) {
                    error = EINVAL;
                    return -1;
                }
            }
            // A packet whose data has begun has its envelope out already.
            p.env_from = from > 0 ? p.env_len
                                  : (count == 0 ? std::min(request.m_envelope_sent, p.env_len) : 0);
            p.size = size;
            p.from = from;
            p.to = to;
            if (p.env_from < p.env_len) {
                iov[iov_count++] = iovec{p.envelope + p.env_from, p.env_len - p.env_from};
                wire += p.env_len - p.env_from;
            }
            uint8_t* data =
                mapped != nullptr ? const_cast<uint8_t*>(mapped) + pos : buffer.get() + data_len;
            iov[iov_count++] = iovec{data, static_cast<size_t>(to - from)};
            wire += to - from;
            data_len += to - from;
            pos = start + to;
            ++count;
        }
        if (mapped == nullptr &&
            read_batch(request.m_file_handle, request.m_offset + request.m_data_sent, buffer.get(),
                       data_len, error) < 0) {
            return -1;
        }
        // A batch the page cache holds whole goes out as it is and stays mapped for the next
        // request. One that must come from the disk is asked for ahead and let go once sent.
        const bool from_disk =
            mapped != nullptr && !in_page_cache(mapped + request.m_data_sent, data_len);
        if (from_disk) {
            read_ahead(mapped + request.m_data_sent, data_len);
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = iov_count;
        ssize_t n;
        do {
            n = ::sendmsg(request.m_socket, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && !would_block(errno)) {
            error = errno;
            if (error == EFAULT) {
                // The file was cut short under its mapping since it was mapped.
                LOG4CPLUS_ERROR(logger(), "error occurred when read file on fd "
                                              << request.m_file_handle << " , errno=" << error
                                              << " " << std::strerror(error));
            } else {
                LOG4CPLUS_ERROR(logger(), "failed to send data on socket fd "
                                              << request.m_socket << ", errno=" << error);
            }
            return -1;
        }
        // What went out, packet by packet: a packet done leaves no envelope in progress.
        uint64_t out = n > 0 ? static_cast<uint64_t>(n) : 0;
        const uint64_t data_before = request.m_data_sent;
        for (size_t i = 0; i < count; ++i) {
            const Piece& p = pieces[i];
            const uint64_t env = std::min<uint64_t>(out, p.env_len - p.env_from);
            out -= env;
            const uint64_t dat = std::min<uint64_t>(out, p.to - p.from);
            out -= dat;
            request.m_data_sent += static_cast<uint32_t>(dat);
            request.m_envelope_sent = p.from + dat == p.size ? 0 : p.env_from + uint32_t(env);
            if (p.from + dat < p.size) {
                break;
            }
        }
        if (from_disk) {
            release(mapped + data_before, request.m_data_sent - data_before);
        }
        if (n < 0 || static_cast<uint64_t>(n) < wire) {
            error = EAGAIN;
            LOG4CPLUS_INFO(
                logger(), "only " << request.m_data_sent << " bytes of data sent out on socket fd "
                                  << request.m_socket << ", remain " << length - request.m_data_sent
                                  << " bytes left to send");
            return 0;
        }
    }
    return stop < length ? SendFileResult::kPaced : 1;
}

ssize_t SendFileThreadPool::read_at(int file_fd, uint8_t* buffer, size_t want, uint64_t pos,
                                    uint64_t done, uint64_t len, int& error) {
    const ssize_t got = pread_full(file_fd, pos, buffer, want);
    LOG4CPLUS_DEBUG(logger(), "try to read file data at #" << pos << " on fd " << file_fd
                                                           << ", readed bytes is " << got);
    if (got > 0)
        return got;
    if (got == 0) {
        LOG4CPLUS_ERROR(logger(), "read file on fd " << file_fd << "(#" << pos
                                                     << ") returns 0, transferred=" << done
                                                     << ", requested_len=" << len);
        error = EIO;
        return -1;
    }
    error = errno;
    LOG4CPLUS_ERROR(logger(), "error occurred when read file on fd " << file_fd
                                                                     << " , errno=" << error << " "
                                                                     << std::strerror(error));
    return -1;
}

int SendFileThreadPool::read_batch(int file_fd, uint64_t offset, uint8_t* buffer, uint64_t len,
                                   int& error) {
    uint64_t have = 0;
    while (have < len) {
        const ssize_t got = read_at(file_fd, buffer + have, static_cast<size_t>(len - have),
                                    offset + have, have, len, error);
        if (got < 0)
            return -1;
        have += static_cast<uint64_t>(got);
    }
    return 1;
}

int SendFileThreadPool::send_p2p_get(SendFileRequestEx& request, int& error) {
    LOG4CPLUS_DEBUG(logger(), "send_p2p_get() called.");
    const uint64_t length = std::min<uint64_t>(request.m_length, kMaxGetData);
    if (request.m_data_sent == 0) {
        P2PCommandGetResp resp;
        const uint32_t v = request.m_version;
        resp.set_header(is_p2p50_version(v) ? response_version(v) : v, request.m_sequence);
        resp.m_result = 0;
        resp.m_file_handle = request.m_file_handle;
        resp.m_offset = request.m_offset;
        resp.m_count = length;
        uint8_t envelope[kEnvelopeMax];
        uint32_t env_len = sizeof envelope;
        if (!resp.encode(envelope, env_len)) {
            error = EINVAL;
            return -1;
        }
        if (request.m_envelope_sent < env_len) {
            uint32_t sent = request.m_envelope_sent;
            const int r =
                send_envelope(request.m_socket, envelope, env_len, sent, error, length > 0);
            request.m_envelope_sent = sent;
            if (r <= 0) {
                return r;
            }
        }
    }
    if (request.m_length > kMaxGetData && request.m_data_sent == 0) {
        LOG4CPLUS_WARN(logger(), "socket fd "
                                     << request.m_socket
                                     << " requested file length is too large: " << request.m_length
                                     << ", so disconnect it after transfer part data.");
    }
    if (request.m_data_sent >= length) {
        return 1;
    }
    const uint64_t want = std::min<uint64_t>(length - request.m_data_sent, request.m_allowance);
    uint64_t sent = 0;
    const int r = send_data(request.m_socket, request.m_file_handle,
                            request.m_offset + request.m_data_sent, want, sent, error);
    request.m_data_sent += static_cast<uint32_t>(sent);
    return r == 1 && request.m_data_sent < length ? SendFileResult::kPaced : r;
}

int SendFileThreadPool::send_envelope(int fd, const uint8_t* data, uint32_t len, uint32_t& sent,
                                      int& error, bool data_follows) {
    // With file data right behind it, the envelope waits to go out in one segment with the
    // data's first bytes (the data's own send pushes both) instead of in a segment of its own.
    const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (data_follows ? MSG_MORE : 0);
    while (sent < len) {
        const ssize_t n = ::send(fd, data + sent, len - sent, flags);
        if (n > 0) {
            sent += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && would_block(errno)) {
            error = EAGAIN;
            LOG4CPLUS_INFO(logger(), "part of response-envelop sent, remain "
                                         << len - sent << " bytes of data to send.");
            return 0;
        }
        error = n < 0 ? errno : EPIPE;
        LOG4CPLUS_ERROR(logger(),
                        "send response-envelop error on fd " << fd << ", errno=" << error);
        return -1;
    }
    return 1;
}

// Zero-copy from the page cache with sendfile(2); pread and send where the kernel refuses it
// for this pair of descriptors. Offsets are explicit, so workers never share a file position.
int SendFileThreadPool::send_data(int fd, int file_fd, uint64_t offset, uint64_t len,
                                  uint64_t& sent, int& error) {
    sent = 0;
    bool use_sendfile = true;
    uint8_t buffer[kChunk];
    while (sent < len) {
        const uint64_t remaining = len - sent;
        ssize_t n = 0;
        if (use_sendfile) {
            off_t pos = static_cast<off_t>(offset + sent);
            n = ::sendfile(fd, file_fd, &pos,
                           static_cast<size_t>(std::min<uint64_t>(remaining, uint64_t(1) << 30)));
            if (n < 0 && (errno == EINVAL || errno == ENOSYS) && sent == 0) {
                use_sendfile = false;
                continue;
            }
            if (n == 0) {
                LOG4CPLUS_ERROR(logger(), "read file on fd " << file_fd << "(#" << offset + sent
                                                             << ") returns 0, transferred=" << sent
                                                             << ", requested_len=" << len);
                error = EIO;
                return -1;
            }
        } else {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, kChunk));
            const ssize_t got = read_at(file_fd, buffer, want, offset + sent, sent, len, error);
            if (got < 0)
                return -1;
            n = ::send(fd, buffer, static_cast<size_t>(got), MSG_NOSIGNAL | MSG_DONTWAIT);
            LOG4CPLUS_DEBUG(logger(), "try to write file data of " << got << " bytes on socket fd "
                                                                   << fd << ", written bytes is "
                                                                   << n);
        }
        if (n > 0) {
            sent += static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && would_block(errno)) {
            error = EAGAIN;
            LOG4CPLUS_INFO(logger(), "only " << sent << " bytes of data sent out on socket fd "
                                             << fd << ", remain " << len - sent
                                             << " bytes left to send");
            return 0;
        }
        error = n < 0 ? errno : EPIPE;
        LOG4CPLUS_ERROR(logger(), "failed to send data on socket fd " << fd << ", errno=" << error);
        return -1;
    }
    return 1;
}

}  // namespace tarn
