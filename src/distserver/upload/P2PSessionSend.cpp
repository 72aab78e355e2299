// The output half of P2PSession: responses, the hand-off of file data to the send-file pool
// and its results, the speed limits, and what the session does when its socket becomes
// writable or its read time-out expires.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "common/Logging.h"
#include "distserver/catalogue/SeedFileList.h"
#include "distserver/upload/P2PSession.h"
#include "distserver/upload/SendFileThreadPool.h"
#include "distserver/upload/SpeedLevel.h"
#include "distserver/upload/UploadContext.h"
#include "distserver/upload/UploadSettings.h"
#include "distserver/upload/UploadStatRecord.h"
#include "p2pcommand/P2PCommandGet.h"
#include "p2pcommand/P2PCommandInterestedResp.h"
#include "p2pcommand/P2PCommandRequest.h"
#include "p2pcommand/P2PProtocol.h"

TARN_CLASS_LOGGER(P2PSession)

namespace tarn {

namespace {

constexpr int kSlots = 5;

}  // namespace

// The buffer never shrinks and the function always returns true. A need of up to 1024 bytes gives
// 1024. Larger needs round up past the next multiple of 256: 1500 gives (5+1)*256 = 1536, and
// exactly 1536 gives 1792.
bool P2PSession::grow_response_buffer(uint32_t needed) {
    const size_t old = m_resp_buf.size();
    if (needed <= old) {
        return true;
    }
    const size_t cap = needed <= 1024 ? 1024 : (size_t(needed) / 256 + 1) * 256;
    m_resp_buf.resize(cap);
    if (old != 0) {
        LOG4CPLUS_INFO(logger(), "now response buffer size is " << cap << " (from " << old << ").");
    }
    return true;
}

// Forgets the progress of both the envelope and the file part, so later writable events and
// time-outs find no response under way.
void P2PSession::clear_response_state() {
    m_resp_len = 0;
    m_resp_sent = 0;
    m_file_part = SendFilePart();
    m_file_part_sent = 0;
    m_sendfile_envelope_sent = 0;
}

// 1 all of the envelope is out, 0 the socket is full, -1 error (errno kept).
int P2PSession::send_envelope() {
    // On EAGAIN, m_resp_sent keeps its position, so send_response_remainder can continue from that
    // byte on the next writable event. A send that returns 0 is treated as an error with errno
    // recorded as 0. MSG_NOSIGNAL turns a write to a closed peer into an error return instead of
    // SIGPIPE.
    while (m_resp_sent < m_resp_len) {
        const ssize_t n =
            ::send(m_fd, m_resp_buf.data() + m_resp_sent, m_resp_len - m_resp_sent, MSG_NOSIGNAL);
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
        m_socket_errno = n < 0 ? errno : 0;
        return -1;
    }
    return 1;
}

int P2PSession::send_response(const P2PCommand* /*request*/, P2PCommand* response,
                              SeedFileInfo* seedfile) {
    // Only a warning is logged; the response is still encoded over the buffer.
    if (m_wait_sendfile_ret) {
        LOG4CPLUS_WARN(logger(),
                       "current session(fd=" << m_fd
                                             << ") in waiting sendfile() result state when try to "
                                                "send_response()!");
    }
    // The protocol flag is set before encoded_length, so the size is worked out for the framing
    // actually used.
    response->set_tmp_protocol(m_tmp_protocol != 0);
    const uint32_t len = response->encoded_length();
    grow_response_buffer(len);
    // On the way in, written holds the buffer's capacity; encode replaces it with the number of
    // bytes it produced.
    uint32_t written = static_cast<uint32_t>(m_resp_buf.size());
    if (len == 0 || !response->encode(m_resp_buf.data(), written)) {
        LOG4CPLUS_ERROR(logger(), "failed to encode '" << response->name() << "' on fd " << m_fd);
        return -1;
    }
    m_resp_len = written;
    m_resp_sent = 0;
    SendFilePart part;
    m_file_part = response->get_sendfile_part(part) ? part : SendFilePart();
    m_file_part_sent = 0;

    const int r = send_envelope();
    if (r < 0) {
        LOG4CPLUS_ERROR(logger(),
                        "send response error on fd " << m_fd << ", errno=" << m_socket_errno);
        m_error_code = kErrSocket;
        return -1;
    }
    if (r == 0) {
        LOG4CPLUS_DEBUG(logger(), "part of response data sent, remain "
                                      << m_resp_len - m_resp_sent << " bytes of data to send.");
        return 0;
    }
    // A negative handle means the response carries no file data, so a fully sent envelope
    // completes it.
    if (m_file_part.handle < 0) {
        clear_response_state();
        LOG4CPLUS_INFO(logger(),
                       "successfully send '" << response->name() << "' response on fd " << m_fd);
        return 1;
    }
    // The file lookup only decides which error code is recorded. A response carrying file data
    // returns -1 either way.
    if (seedfile == nullptr) {
        seedfile = current_seedfile();
    }
    if (seedfile == nullptr) {
        LOG4CPLUS_WARN(logger(), "!! seedfile not found when send file-data response");
        m_error_code = kErrFileNotFound;
        return -1;
    }
    // File data only ever travels through the send-file pool, which writes its own envelope.
    LOG4CPLUS_ERROR(logger(), "'" << response->name() << "' with file data on fd " << m_fd
                                  << " must be sent by the send-file pool.");
    return -1;
}

int P2PSession::send_queued_responses() {
    int r = 1;
    // Each response is popped before sending. One that goes out only in part stays in the response
    // buffer for send_response_remainder and is not requeued. An empty queue returns 1.
    while (!m_queued_resps.empty()) {
        std::unique_ptr<P2PCommand> response = std::move(m_queued_resps.front());
        m_queued_resps.pop_front();
        r = send_response(nullptr, response.get(), nullptr);
        if (r <= 0) {
            return r;
        }
    }
    return r;
}

int P2PSession::add_sendfile_request(const P2PCommand* request, SeedFileInfo* seedfile,
                                     uint32_t envelope_sent, uint64_t data_sent) {
    // -2 is kept separate from -1 so resume_suspended_transfer can treat "already handed over" as
    // a wait rather than a failure.
    if (m_wait_sendfile_ret) {
        LOG4CPLUS_WARN(logger(), "m_wait_sendfile_ret is true!! ");
        return -2;
    }
    SendFileRequestEx req;
    req.m_socket = m_fd;
    req.m_peer_ip = m_remote_addr;
    req.m_file_handle = m_file_part.handle;
    req.m_file_size = seedfile->m_file_size;
    req.m_cmd_id = request->cmd_id();
    req.m_version = static_cast<uint16_t>(request->version());
    // Only a Get is recognised by its id; any other command is read as a Request, so callers pass
    // only these two. The Get length is clamped to 32 bits, while the Request length is cast
    // directly.
    if (request->cmd_id() == P2PCommandGet::kId) {
        const auto* get = static_cast<const P2PCommandGet*>(request);
        req.m_sequence = get->sequence();
        req.m_offset = get->m_request_file_pos;
        req.m_length =
            static_cast<uint32_t>(std::min<uint64_t>(get->m_request_file_len, UINT32_MAX));
    } else {
        const auto* r = static_cast<const P2PCommandRequest*>(request);
        req.m_max_packet_size = r->m_max_packet_size;
        req.m_offset = r->m_file_pos;
        req.m_length = static_cast<uint32_t>(r->m_file_len);
    }
    // The envelope and data counts let the pool pick up a partly sent transfer where it stopped,
    // rather than starting again.
    req.m_envelope_sent = envelope_sent;
    req.m_data_sent = static_cast<uint32_t>(data_sent);
    req.m_tmp_protocol = m_tmp_protocol;
    if (!m_ctx.sendfile_pool.add_request(req)) {
        LOG4CPLUS_WARN(logger(), "add request to SendFileHandler failed on socket fd " << m_fd);
        return -1;
    }
    // The waiting flag is set only after the pool accepts the request, so a refused hand-off
    // leaves the session free to try again.
    m_wait_sendfile_ret = 1;
    return 0;
}

void P2PSession::mark_front_finished() {
    // Only a suspended front command changes state. A new or already finished front stays as it
    // is.
    if (!m_recv_cmds.empty() && m_recv_cmds.front().state == kCmdSuspended) {
        m_recv_cmds.front().state = kCmdFinished;
    }
}

bool P2PSession::front_suspended_is_transfer() const {
    if (m_recv_cmds.empty() || m_recv_cmds.front().state != kCmdSuspended) {
        return false;
    }
    const uint8_t id = m_recv_cmds.front().cmd->cmd_id();
    return id == P2PCommandGet::kId || id == P2PCommandRequest::kId;
}

void P2PSession::on_data_sent(uint64_t offset, uint64_t count) {
    const uint64_t now = now_ms();
    // A stored zero means "nothing uploaded yet", so a clock reading of 0 is stored as 1 to keep
    // that meaning.
    if (m_first_upload_time == 0) {
        m_first_upload_time = now == 0 ? 1 : now;
    }
    m_bytes_uploaded += count;
    const bool p2p40 = is_p2p40_version(uint32_t(m_protocol_ver));
    SeedFileInfo* seedfile = current_seedfile();
    const bool part_file = seedfile != nullptr && seedfile->m_is_part_file;
    if (part_file) {
        LOG4CPLUS_INFO(logger(), "unfinish upload " << count);
    }
    upload_stat().add_uploaded(p2p40, part_file, count, now);
    // The file's own totals are credited only for non-4.0 peers, and only when the size the peer
    // asked for matches the catalogued file's size.
    if (!p2p40 && seedfile != nullptr && seedfile->m_file_size == m_requested_file_size) {
        seedfile->add_uploaded(offset, count);
        seedfile->m_stat.record_sent(count, now);
    }
    m_upload_speed.put(count, now);
}

int P2PSession::on_sendfile_result(const SendFileResult& result) {
    // A record whose peer address differs from this session's is ignored, and the session keeps
    // reading.
    if (result.m_peer_ip != m_remote_addr) {
        LOG4CPLUS_WARN(logger(), "unexpected sendfile result on socket fd "
                                     << m_fd << ", remote peer addr is wrong!");
        return 1;
    }
    if (!m_wait_sendfile_ret) {
        LOG4CPLUS_WARN(logger(), "unexpected sendfile result on socket fd "
                                     << m_fd << ", not in waiting result state!");
        return 1;
    }
    // The flag is cleared before the remaining checks, so every return below leaves the session
    // free for another hand-off.
    m_wait_sendfile_ret = 0;
    if (m_file_part.handle < 0) {
        LOG4CPLUS_WARN(logger(), "!! unexpected: socket fd "
                                     << m_fd
                                     << " has no file data to send, but got sendfile() result "
                                        "notify! ");
        return -1;
    }
    // A negative result carrying EAGAIN is not fatal. It falls through and is counted as partial
    // progress like any other result.
    if (result.m_result < 0 && result.m_error != EAGAIN) {
        m_error_code = kErrSocket;
        m_socket_errno = result.m_error;
        return -1;
    }
    LOG4CPLUS_INFO(logger(), "got sendfile result on fd "
                                 << m_fd << " (" << get_remote_addr_string()
                                 << "), data-transferred=" << result.m_data_sent
                                 << ", envelop-transfered=" << result.m_envelope_sent
                                 << ", ret=" << result.m_result);
    if (result.m_data_sent > 0) {
        // The bytes are credited at the part's offset plus what was already sent. With an offset
        // of 4096 and 1000 bytes already out, 500 new bytes are recorded at 5096.
        on_data_sent(m_file_part.offset + m_file_part_sent, result.m_data_sent);
        m_file_part_sent += result.m_data_sent;
    }
    m_sendfile_envelope_sent = result.m_envelope_sent;
    // A result of 0 means the transfer stopped part way. The saved counters let
    // resume_suspended_transfer hand it back later from the same point.
    if (result.m_result == 0) {
        return 0;
    }
    if (result.m_result != 1) {
        LOG4CPLUS_WARN(logger(),
                       "!! unexpected result: result.m_transferred=" << result.m_data_sent);
        return -1;
    }
    // Once the part is complete, queued responses go out first, then the front command is
    // finished, then one pending block is offered. Only after that are the next requests read.
    clear_response_state();
    int r = send_queued_responses();
    if (r <= 0) {
        LOG4CPLUS_DEBUG(logger(), "send_queued_responses() returns " << r);
        return r;
    }
    mark_front_finished();
    if (!m_pending_blocks.empty()) {
        r = send_pending_interestedresp(1);
        if (r != 1) {
            return r;
        }
    }
    return handle_requests();
}

int P2PSession::resume_suspended_transfer() {
    if (m_file_index < 0) {
        LOG4CPLUS_ERROR(logger(),
                        "'GET' requested file index is invalid: -1 for socket fd " << m_fd);
        m_error_code = -60;
        return -1;
    }
    SeedFileInfo* seedfile = current_seedfile();
    if (seedfile == nullptr) {
        LOG4CPLUS_WARN(logger(),
                       "!! can not find seed file context by file index " << m_file_index);
        m_error_code = kErrFileNotFound;
        return -1;
    }
    // The front command is handed back together with the envelope and data progress already made.
    // An answer of -2, meaning already waiting, becomes 0, meaning wait.
    const int r = add_sendfile_request(m_recv_cmds.front().cmd.get(), seedfile,
                                       m_sendfile_envelope_sent, m_file_part_sent);
    if (r == -2) {
        return 0;
    }
    return r;
}

int P2PSession::send_response_remainder() {
    // A suspended transfer that no worker holds is resumed before anything else. Otherwise the
    // steps run in order: finish the envelope, then check the file data.
    if (front_suspended_is_transfer() && !m_wait_sendfile_ret && m_file_part.handle >= 0) {
        return resume_suspended_transfer();
    }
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
            LOG4CPLUS_ERROR(logger(),
                            "send response error on fd " << m_fd << ", errno=" << m_socket_errno);
            m_error_code = kErrSocket;
            return -1;
        }
        if (r == 0) {
            return 0;
        }
    }
    // File data that is still unsent and not held by the pool returns -1 here, since this path
    // never writes file data itself.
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
    // Returns 1 only when the envelope is complete and no file data remains.
    clear_response_state();
    return 1;
}

int P2PSession::send_deferred_request() {
    // The flag is cleared first, so every failure below ends the attempt rather than having the
    // next event retry it.
    m_deferred_request = 0;
    const int index = catalogue().find_by_gcid(m_requested_file_size, m_requested_gcid);
    SeedFileInfo* seedfile = index < 0 ? nullptr : catalogue().at(index);
    if (seedfile == nullptr) {
        LOG4CPLUS_WARN(logger(), "seed_file is NULL!");
        return -1;
    }
    if (!seedfile->m_in_service) {
        LOG4CPLUS_WARN(logger(), "file gcid = " << seedfile->gcid_hex() << "is not local file!");
        return -1;
    }
    if (!m_stored_request) {
        LOG4CPLUS_WARN(logger(), "request_cmd is NULL!");
        return -1;
    }
    m_file_index = index;
    // Clearing the session's own read time-out means the time-out for files out of service no
    // longer applies once the file is served.
    m_timeout = 0;
    const int fd = seedfile->open_file();
    if (fd < 0) {
        m_error_code = kErrFileNotFound;
        return -1;
    }
    m_file_part.handle = fd;
    const int r = add_sendfile_request(m_stored_request.get(), seedfile, 0, 0);
    // The stored request is dropped whether or not the pool accepted it. Any answer other than 0,
    // including -2, becomes -1.
    m_stored_request.reset();
    return r == 0 ? 0 : -1;
}

int P2PSession::on_fd_writable() {
    if (m_deferred_request) {
        return send_deferred_request();
    }
    int r = send_response_remainder();
    if (r <= 0) {
        LOG4CPLUS_DEBUG(logger(), "send_response_remainder() returns " << r);
        return r;
    }
    // The flag is acted on only once the response has fully gone out, so the peer receives it
    // before the session closes.
    if (m_close_after_send) {
        return -1;
    }
    r = send_queued_responses();
    if (r <= 0) {
        LOG4CPLUS_DEBUG(logger(), "send_queued_responses() returns " << r);
        return r;
    }
    mark_front_finished();
    r = handle_requests();
    LOG4CPLUS_DEBUG(logger(), "on_fd_writable() => handle_requests() returns " << r);
    return r;
}

bool P2PSession::check_speed_over_max(uint32_t& speed, SeedFileInfo* seedfile) {
    speed = 0;
    const int64_t total_max = m_ctx.settings.total_speed_max_kb;
    SpeedLevel& speed_level = m_ctx.speed_level;
    // Returns false when neither a per-peer cap nor a total limit is set. It also returns false
    // within 500 ms of the first upload byte, when the speed meter has too little to average.
    if (m_max_speed_allowed < 1 && total_max < 1) {
        return false;
    }
    const uint64_t now = now_ms();
    if (m_first_upload_time == 0 || now < m_first_upload_time + 500) {
        return false;
    }
    const uint64_t age = now - m_first_upload_time;
    // A per-peer cap holds whatever the load on the server; the total limit below only adds
    // restrictions while the server as a whole is over it.
    if (m_max_speed_allowed >= 1) {
        // The averaging window grows with the session's age. At 2300 ms it uses 3 one-second
        // slots; from 5000 ms onward it uses 5.
        const uint32_t slots = age < 5000 ? uint32_t(age / 1000 + 1) : uint32_t(kSlots);
        speed = m_upload_speed.get_avg_speed(slots, now);
        if (speed > uint32_t(m_max_speed_allowed)) {
            return true;
        }
    }
    const int64_t total = upload_stat().get_upload_speed(kSlots, now);
    LOG4CPLUS_DEBUG(logger(), "check_speed_over_max: total_speed_max="
                                  << total_max << ", max_peer_speed=" << m_max_speed_allowed
                                  << ", total_used_bandwith=" << total);
    // The slack band is 1/40 of the limit. With 8000 KiB/s the slack is 200: a total up to 8200 is
    // not over the limit, and a total below 7800 lowers the speed level by one.
    const int64_t slack = total_max / 40;
    const int level = speed_level.get();
    if (total_max < 1 || total <= total_max + slack) {
        if (total_max >= 1 && total < total_max - slack && level > 0) {
            speed_level.set(level - 1);
        }
        return false;
    }
    // The level rises by at most one step per call and never above 2.
    if (level < 2) {
        speed_level.set(level + 1);
    }
    const int now_level = speed_level.get();
    if (now_level >= 0 && seedfile != nullptr && seedfile->m_bandwidth_share_kb >= 1) {
        const int64_t file_speed = seedfile->m_stat.m_upload_speed.get_avg_speed(kSlots, now);
        // A file over 6/5 of its share holds the peer back, for example above 1200 KiB/s with a
        // share of 1000. This applies for at most four consecutive sleeps. After four, the
        // total-limit paths release the peer and only its own cap can hold it.
        if (file_speed > int64_t(seedfile->m_bandwidth_share_kb) * 6 / 5 && m_sleep_count < 4) {
            return true;
        }
    }
    if (now_level < 2 || m_sleep_count > 3) {
        return false;
    }
    LOG4CPLUS_INFO(logger(),
                   "currently total upload speed exceeds limit (" << total_max << " kb/s).");
    return true;
}

int P2PSession::send_pending_interestedresp(int blocks) {
    if (m_pending_blocks.empty()) {
        return 1;
    }
    LOG4CPLUS_DEBUG(logger(), "send pending INTERESTEDRESP, will add "
                                  << blocks << " blocks to the uploadable list.");
    SeedFileInfo* seedfile = current_seedfile();
    if (seedfile == nullptr) {
        m_error_code = kErrNoSeedFile;
        return -1;
    }
    // At most `blocks` pending blocks move into the uploadable set, and a negative count moves
    // none. An empty merge result ends the session with kNoSeedFile.
    move_pending_blocks(static_cast<size_t>(std::max(blocks, 0)));
    std::vector<ByteRange> ranges;
    seedfile->merge_uploadable_blocks(m_uploadable_blocks, ranges);
    if (ranges.empty()) {
        m_error_code = kErrNoSeedFile;
        return -1;
    }
    return send_interestedresp(seedfile, ranges, 51);
}

int P2PSession::reoffer_upload_window(SeedFileInfo* seedfile) {
    if (m_offered_range.length == 0) {
        return -1;
    }
    ByteRange range;
    // When the last offer matches the file's current window, the whole file is offered (unless the
    // file is busy) and the offer is forgotten, so the next call returns -1. When the window has
    // moved, the new window is offered and remembered.
    if (m_offered_range.offset == seedfile->m_window_start) {
        if (seedfile->is_busy()) {
            return -1;
        }
        range = ByteRange{0, seedfile->m_file_size};
        m_offered_range = ByteRange();
    } else {
        range = ByteRange{seedfile->m_window_start, seedfile->m_window_length};
        m_offered_range = range;
    }
    LOG4CPLUS_INFO(logger(), "send INTERESTEDRESP when remote peer timeout, range: "
                                 << range.offset << ", " << range.length);
    return send_interestedresp(seedfile, std::vector<ByteRange>{range}, 51);
}

int P2PSession::on_timeout() {
    // An envelope still unsent when the read time-out fires ends the session.
    if (m_resp_len > 0 && m_resp_sent < m_resp_len) {
        LOG4CPLUS_WARN(logger(), "found response data need to send when fd " << m_fd << " timeout");
        return -1;
    }
    if (m_deferred_request) {
        return send_deferred_request();
    }
    // A peer held back for speed is checked again on each time-out. Once it is free, the sleep
    // count resets and request handling resumes. Otherwise the sleep is counted and the session
    // keeps waiting with 1.
    if (m_over_limit) {
        uint32_t speed = 0;
        if (!check_speed_over_max(speed, current_seedfile())) {
            m_over_limit = 0;
            const int32_t slept = m_sleep_count;
            m_sleep_count = 0;
            LOG4CPLUS_INFO(logger(), "peer '" << get_remote_addr_string()
                                              << "' is allowed to upload after sleep " << slept
                                              << " times.");
            return handle_requests();
        }
        ++m_sleep_count;
        LOG4CPLUS_INFO(logger(), "peer '" << get_remote_addr_string()
                                          << "' upload speed still over limit after sleep "
                                          << m_ctx.settings.speed_overmax_sleep_ms << " ms.");
        return 1;
    }
    const bool p2p50 = m_protocol_ver >= 50;
    // A keep-alive offer is made only to peers on protocol 50 or later that have an interested
    // file, a positive upload allowance and bytes still left within it. Any other idle session is
    // closed.
    const bool within_allowance = m_max_upload_bytes > 0 && m_bytes_uploaded < m_max_upload_bytes;
    SeedFileInfo* seedfile = current_seedfile();
    if (!p2p50 || m_file_index < 0 || !m_interested || !within_allowance || seedfile == nullptr) {
        return -1;
    }
    if (seedfile->m_is_part_file) {
        std::vector<ByteRange> ranges;
        part_file_ranges(seedfile, ranges);
        return send_interestedresp(seedfile, ranges, 51);
    }
    if (seedfile->m_window_length == 0) {
        // If the peer may already upload every block, there is nothing more to offer and the
        // session closes.
        if (int32_t(m_uploadable_blocks.count()) >= seedfile->m_block_count) {
            return -1;
        }
        LOG4CPLUS_INFO(logger(), "try to send 'INTERESTEDRESP' to remote peer '"
                                     << get_remote_addr_string() << "' when fd " << m_fd
                                     << " timout.");
        // New blocks are chosen only when none are pending. The offer then releases 2 of them when
        // fewer than 9 are pending, and 3 otherwise.
        if (m_pending_blocks.empty()) {
            BlockSet known = m_uploadable_blocks;
            if (!seedfile->choose_uploadable_blocks(known, m_pending_blocks, m_max_upload_bytes,
                                                    m_bytes_uploaded)) {
                return -1;
            }
        }
        return send_pending_interestedresp(m_pending_blocks.size() < 9 ? 2 : 3);
    }
    return reoffer_upload_window(seedfile);
}

}  // namespace tarn
