/*
 * Sends one connection's responses and its file data. send_response encodes a response into a
 * buffer that grows in steps of 256 bytes, and send_envelope writes it until the socket fills;
 * m_resp_sent records how far it got, so send_response_remainder can carry on later. File data
 * goes through the send-file pool instead. add_sendfile_request sets m_wait_sendfile_ret. For each
 * result the pool sends back, take_sendfile_result and then finish_sendfile_result are called in
 * that order. A transfer that is complete clears the state and flushes the queued responses.
 * Socket errors and error codes go into the P2PSessionError that the session shares with the frame
 * reader.
 */
#include "distserver/upload/P2PResponseSender.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "common/Logging.h"
#include "common/SocketIo.h"
#include "distserver/upload/P2PFrameReader.h"
#include "distserver/upload/P2PSessionError.h"
#include "distserver/upload/SendFileThreadPool.h"
#include "p2pcommand/P2PCommandGet.h"
#include "p2pcommand/P2PCommandRequest.h"

// Part of the session: it logs under the session's name, which is what operators filter on.
TARN_CLASS_LOGGER(P2PSession)

namespace tarn {

// The socket number is claimed from the pool's owner table here, and release_socket hands it back
// with the same token. Each request to the pool carries that token as m_connection.
P2PResponseSender::P2PResponseSender(int fd, uint32_t remote_addr, SendFileThreadPool& pool,
                                     const P2PFrameReader& framing, P2PSessionError& error)
    : m_fd(fd),
      m_remote_addr(remote_addr),
      m_pool(pool),
      m_framing(framing),
      m_error(error),
      m_connection(pool.socket_owners().claim(fd)) {}

P2PResponseSender::~P2PResponseSender() = default;

void P2PResponseSender::release_socket() {
    m_pool.socket_owners().release(m_fd, m_connection);
}

// The capacity only grows, and it is rounded up to a multiple of 256 that is above `needed`. For
// example, 1000 gives 1024, 1500 gives (5 + 1) * 256 = 1536, and 1536 gives 1792. When it grows,
// the old buffer is dropped so that one of the new size is allocated below. The log line is
// skipped for the first allocation.
void P2PResponseSender::grow_response_buffer(uint32_t needed) {
    const uint32_t old = m_resp_cap;
    if (needed > old) {
        m_resp_cap = needed <= 1024 ? 1024 : (needed / 256 + 1) * 256;
        m_resp_buf.reset();
        if (old != 0) {
            LOG4CPLUS_INFO(
                logger(), "now response buffer size is " << m_resp_cap << " (from " << old << ").");
        }
    }
    // This allocates at the current capacity whenever no buffer is held, which includes after
    // clear_response_state freed it.
    if (!m_resp_buf) {
        m_resp_buf = std::make_unique<uint8_t[]>(m_resp_cap);
    }
}

// This frees the bytes but keeps m_resp_cap, so the next response allocates at the size already
// reached. It does not touch the queue or m_wait_sendfile_ret.
void P2PResponseSender::clear_response_state() {
    m_resp_buf.reset();
    m_resp_len = 0;
    m_resp_sent = 0;
    m_file_part = SendFilePart();
    m_file_part_sent = 0;
    m_sendfile_envelope_sent = 0;
}

// 1 all of the envelope is out, 0 the socket is full, -1 error (its number kept).
int P2PResponseSender::send_envelope() {
    // Each call carries on from m_resp_sent, so a response that the socket could not take at once
    // resumes at the right byte on the next writable event.
    while (m_resp_sent < m_resp_len) {
        const ssize_t n =
            ::send(m_fd, m_resp_buf.get() + m_resp_sent, m_resp_len - m_resp_sent, MSG_NOSIGNAL);
        if (n > 0) {
            m_resp_sent += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return 0;
        }
        // A send that returns 0 with bytes still to go is also treated as an error, and 0 is
        // recorded as its errno.
        m_error.m_socket_errno = n < 0 ? errno : 0;
        return -1;
    }
    return 1;
}

// The envelope goes out straight away. If the socket fills, the rest stays in m_resp_buf and
// return 0 leaves it for send_response_remainder.
int P2PResponseSender::send_response(P2PCommand& response) {
    // This only warns and carries on, even while a worker owns the socket.
    if (m_wait_sendfile_ret) {
        LOG4CPLUS_WARN(logger(),
                       "current session(fd=" << m_fd
                                             << ") in waiting sendfile() result state when try to "
                                                "send_response()!");
    }
    response.set_tmp_protocol(m_framing.is_tmp_protocol());
    const uint32_t len = response.encoded_length();
    grow_response_buffer(len);
    // `written` enters encode holding the capacity, and what it holds afterwards becomes
    // m_resp_len.
    uint32_t written = m_resp_cap;
    if (len == 0 || !response.encode(m_resp_buf.get(), written)) {
        LOG4CPLUS_ERROR(logger(), "failed to encode '" << response.name() << "' on fd " << m_fd);
        return -1;
    }
    m_resp_len = written;
    m_resp_sent = 0;
    SendFilePart part;
    // The file part is taken from the response only when get_sendfile_part reports one; otherwise
    // it is reset.
    m_file_part = response.get_sendfile_part(part) ? part : SendFilePart();
    m_file_part_sent = 0;

    const int r = send_envelope();
    if (r < 0) {
        LOG4CPLUS_ERROR(
            logger(), "send response error on fd " << m_fd << ", errno=" << m_error.m_socket_errno);
        m_error.m_code = P2PSessionError::kSocket;
        return -1;
    }
    if (r == 0) {
        LOG4CPLUS_DEBUG(logger(), "part of response data sent, remain "
                                      << m_resp_len - m_resp_sent << " bytes of data to send.");
        return 0;
    }
    // The envelope of a response that carries file data has gone out by now, but its data may only
    // go through the pool, so this path returns -1.
    if (m_file_part.handle >= 0) {
        LOG4CPLUS_ERROR(logger(), "'" << response.name() << "' with file data on fd " << m_fd
                                      << " must be sent by the send-file pool.");
        return -1;
    }
    clear_response_state();
    LOG4CPLUS_INFO(logger(),
                   "successfully send '" << response.name() << "' response on fd " << m_fd);
    return 1;
}

// Each response is popped before it is sent. A response left partly unsent lives on only in
// m_resp_buf, and the loop stops there with 0. An empty queue yields 1.
int P2PResponseSender::send_queued_responses() {
    int r = 1;
    while (!m_queued_resps.empty()) {
        std::unique_ptr<P2PCommand> response = std::move(m_queued_resps.front());
        m_queued_resps.pop_front();
        r = send_response(*response);
        if (r <= 0) {
            return r;
        }
    }
    return r;
}

void P2PResponseSender::queue_response(std::unique_ptr<P2PCommand> response) {
    m_queued_resps.push_back(std::move(response));
}

// This lets the session drop the answers to commands that a CANCEL withdrew. The count is the
// difference in the queue size.
size_t P2PResponseSender::remove_queued_responses(uint8_t cmd_id) {
    const size_t before = m_queued_resps.size();
    m_queued_resps.remove_if(
        [cmd_id](const std::unique_ptr<P2PCommand>& r) { return r->cmd_id() == cmd_id; });
    return before - m_queued_resps.size();
}

// There are two stages. First the rest of the envelope goes out. Then, if file data is still
// unsent and no worker holds the socket, this returns -1, because that data can only leave through
// the pool. The session resumes such transfers before it calls this.
int P2PResponseSender::send_response_remainder() {
    if (m_resp_sent < m_resp_len) {
        LOG4CPLUS_DEBUG(logger(), "send_response_remainder: resp_transferred="
                                      << m_resp_sent << ", resp_len=" << m_resp_len);
        if (m_wait_sendfile_ret) {
            LOG4CPLUS_WARN(logger(), "socket fd " << m_fd
                                                  << " in waiting sendfile() state when try to "
                                                     "send_response_remainder() #1!");
            return 0;
        }
        const int r = send_envelope();
        if (r < 0) {
            LOG4CPLUS_ERROR(logger(), "send response error on fd "
                                          << m_fd << ", errno=" << m_error.m_socket_errno);
            m_error.m_code = P2PSessionError::kSocket;
            return -1;
        }
        if (r == 0) {
            return 0;
        }
    }
    if (m_file_part.handle >= 0 && m_file_part_sent < m_file_part.count) {
        LOG4CPLUS_DEBUG(logger(), "send_response_remainder: file_data_transferred="
                                      << m_file_part_sent
                                      << ", file_data_len=" << m_file_part.count);
        if (m_wait_sendfile_ret) {
            LOG4CPLUS_WARN(logger(), "socket fd " << m_fd
                                                  << " in waiting sendfile() state when try to "
                                                     "send_response_remainder() #2, transferred="
                                                  << m_file_part_sent
                                                  << ", bytes_to_send=" << m_file_part.count);
            return 0;
        }
        return -1;
    }
    clear_response_state();
    return 1;
}

void P2PResponseSender::start_file_part(const SendFilePart& part) {
    m_file_part = part;
    m_file_part_sent = 0;
}

// The command's own fields decide what the worker sends. A GET gives its position and length, and
// a length above UINT32_MAX is capped there. Any other command is read as a REQUEST.
int P2PResponseSender::add_sendfile_request(const P2PCommand& request, uint64_t file_size,
                                            uint32_t envelope_sent, uint64_t data_sent,
                                            uint64_t allowance) {
    if (m_wait_sendfile_ret) {
        LOG4CPLUS_WARN(logger(), "m_wait_sendfile_ret is true!! ");
        return kAlreadyWaiting;
    }
    SendFileRequestEx req;
    req.m_socket = m_fd;
    req.m_peer_ip = m_remote_addr;
    req.m_file_handle = m_file_part.handle;
    req.m_file_size = file_size;
    req.m_cmd_id = request.cmd_id();
    req.m_version = static_cast<uint16_t>(request.version());
    if (request.cmd_id() == P2PCommandGet::kId) {
        const auto& get = static_cast<const P2PCommandGet&>(request);
        req.m_sequence = get.sequence();
        req.m_offset = get.m_request_file_pos;
        req.m_length =
            static_cast<uint32_t>(std::min<uint64_t>(get.m_request_file_len, UINT32_MAX));
    } else {
        const auto& r = static_cast<const P2PCommandRequest&>(request);
        req.m_max_packet_size = r.m_max_packet_size;
        req.m_offset = r.m_file_pos;
        req.m_length = static_cast<uint32_t>(r.m_file_len);
    }
    req.m_envelope_sent = envelope_sent;
    req.m_data_sent = static_cast<uint32_t>(data_sent);
    req.m_allowance = allowance;
    req.m_tmp_protocol = m_framing.is_tmp_protocol() ? 1 : 0;
    req.m_connection = m_connection;
    if (!m_pool.add_request(req)) {
        LOG4CPLUS_WARN(logger(), "add request to SendFileHandler failed on socket fd " << m_fd);
        return -1;
    }
    // The flag is set only once the pool has accepted the request. After a refusal it stays clear,
    // so the session can hand over again.
    m_wait_sendfile_ret = 1;
    return 0;
}

// This resumes from the envelope and data counts recorded by the last take_sendfile_result.
int P2PResponseSender::resume_sendfile_request(const P2PCommand& request, uint64_t file_size,
                                               uint64_t allowance) {
    return add_sendfile_request(request, file_size, m_sendfile_envelope_sent, m_file_part_sent,
                                allowance);
}

// The wait flag is cleared before any check, so the main thread owns the socket again even when
// this returns -1.
int P2PResponseSender::take_sendfile_result(const SendFileResult& result, uint64_t& data_offset) {
    m_wait_sendfile_ret = 0;
    if (m_file_part.handle < 0) {
        LOG4CPLUS_WARN(logger(), "!! unexpected: socket fd "
                                     << m_fd
                                     << " has no file data to send, but got sendfile() result "
                                        "notify! ");
        return -1;
    }
    // A negative result with EAGAIN counts as progress, because the worker stopped on a full
    // socket. Every other negative result ends the session with its error number.
    if (result.m_result < 0 && result.m_error != EAGAIN) {
        m_error.set_socket_error(result.m_error);
        return -1;
    }
    LOG4CPLUS_INFO(logger(), "got sendfile result on fd "
                                 << m_fd << " (" << ip_to_string(m_remote_addr)
                                 << "), data-transferred=" << result.m_data_sent
                                 << ", envelop-transfered=" << result.m_envelope_sent
                                 << ", ret=" << result.m_result);
    // The offset is taken before the count is added. For example, with m_file_part.offset 4096,
    // 1000 bytes sent earlier and 500 now, data_offset is 5096 and the count becomes 1500.
    data_offset = m_file_part.offset + m_file_part_sent;
    m_file_part_sent += result.m_data_sent;
    m_sendfile_envelope_sent = result.m_envelope_sent;
    return 1;
}

int P2PResponseSender::finish_sendfile_result(const SendFileResult& result) {
    // On 0 or kPaced the file part and the counts are kept, so resume_sendfile_request can
    // continue the transfer.
    if (result.m_result == 0 || result.m_result == SendFileResult::kPaced) {
        return 0;
    }
    if (result.m_result != 1) {
        LOG4CPLUS_WARN(logger(),
                       "!! unexpected result: result.m_transferred=" << result.m_data_sent);
        return -1;
    }
    clear_response_state();
    const int r = send_queued_responses();
    if (r <= 0) {
        LOG4CPLUS_DEBUG(logger(), "send_queued_responses() returns " << r);
    }
    return r;
}

}  // namespace tarn
