/*
 * Drives one peer connection on the main thread. It joins the frame reader and response sender,
 * which share m_peer.m_error, with a speed limiter, an allowance and a command handler. recv_all
 * queues the incoming commands, and handle_requests dispatches them in order until one suspends.
 * Three events then move things on: on_fd_writable, on_sendfile_result and on_timeout. Each
 * hand-over of file data first asks the limiter for a grant and ends that grant when the pool
 * answers or refuses. update_seedfile_stat removes the session from the upload and per-file
 * statistics, once only.
 */
#include "distserver/upload/P2PSession.h"

#include "common/AppClock.h"
#include "common/LocalTime.h"
#include "common/Logging.h"
#include "common/SocketIo.h"
#include "distserver/catalogue/SeedFileList.h"
#include "distserver/upload/UploadContext.h"
#include "distserver/upload/UploadSettings.h"
#include "distserver/upload/UploadStatRecord.h"
#include "p2pcommand/P2PCommandCancel.h"
#include "p2pcommand/P2PCommandGet.h"
#include "p2pcommand/P2PCommandNegligible.h"
#include "p2pcommand/P2PCommandRequest.h"
#include "p2pcommand/P2PCommandRequestResp.h"
#include "p2pcommand/P2PProtocol.h"

TARN_CLASS_LOGGER(P2PSession)

namespace tarn {

namespace {

// A peer that pipelines more commands than this without waiting for answers is not a client.
constexpr size_t kMaxQueuedCmds = 4096;
// A p2p50 peer's reported download speed counts for its file only after reports over this
// long (ms), twice as long for files of kLargerFileSize bytes and more.
constexpr int32_t kMinReportTimeMs = 2000;
constexpr uint64_t kLargerFileSize = 10240;

}  // namespace

// The reader and sender keep references to m_peer.m_error. The sender also reads the reader's
// framing, and the handler is given the session itself.
P2PSession::P2PSession(int fd, uint32_t remote_address, const UploadContext& context)
    : m_ctx(context),
      m_reader(fd, m_peer.m_error),
      m_sender(fd, remote_address, context.sendfile_pool, m_reader, m_peer.m_error),
      m_limiter(context, remote_address),
      m_allowance(context.settings.speedup_mode_enabled),
      m_handler(*this) {
    m_peer.m_fd = fd;
    m_peer.m_remote_addr = remote_address;
    m_peer.m_creation_time = now_ms();
}

P2PSession::~P2PSession() = default;

SeedFileList& P2PSession::catalogue() const {
    return m_ctx.catalogue;
}

uint64_t P2PSession::now_ms() const {
    return m_ctx.clock.steady_ms();
}

// A negative index means no file is chosen yet. The catalogue may also return null for an index it
// no longer holds.
SeedFileInfo* P2PSession::current_seedfile() const {
    return m_peer.m_file_index < 0 ? nullptr : catalogue().at(m_peer.m_file_index);
}

std::string P2PSession::get_remote_addr_string() const {
    return ip_to_string(m_peer.m_remote_addr);
}

void P2PSession::set_nated(int8_t nated) {
    m_peer.m_is_nated = nated;
    m_peer.m_need_nat_probe = 0;
}

// When `now` is 0, the session's steady clock is read instead.
uint32_t P2PSession::get_upload_speed(uint32_t slots, uint64_t now) const {
    return m_limiter.get_upload_speed(slots, now == 0 ? now_ms() : now);
}

// ---- receiving ---------------------------------------------------------------------------

int P2PSession::recv_all(int fd) {
    // This reads until the reader runs out of bytes or fails, so it returns only 0 or -1. Each
    // complete command is either consumed by filter_cmd or queued as new.
    const P2PFrameReader::ReadFunction read = P2PFrameReader::socket_reader(fd);
    for (;;) {
        P2PCommandPtr cmd;
        const int r = m_reader.read_command(read, cmd);
        // This keeps the time the first bytes of an unfinished command arrived. Later calls leave
        // it alone until the command completes, and bounded_read_timeout measures from it.
        if (r == 0 && m_reader.has_partial_command() && m_partial_cmd_since < 0) {
            m_partial_cmd_since = static_cast<int64_t>(now_ms());
        }
        if (r <= 0) {
            return r;
        }
        m_partial_cmd_since = -1;
        LOG4CPLUS_INFO(logger(), "successfully receive '" << cmd->name() << "' command from "
                                                          << get_remote_addr_string()
                                                          << ",  fd=" << fd);
        if (!filter_cmd(cmd)) {
            // New commands are refused beyond kMaxQueuedCmds, which ends the session with kDecode.
            if (m_recv_cmds.size() >= kMaxQueuedCmds) {
                LOG4CPLUS_WARN(logger(), "too many commands queued on fd "
                                             << fd << " (" << m_recv_cmds.size() << "), close it.");
                m_peer.m_error.m_code = P2PSessionError::kDecode;
                return -1;
            }
            m_recv_cmds.push_back(RecvCmd{std::move(cmd), kCmdNew});
        }
    }
}

// A return of true means the command was used up here and is not queued. A CANCEL returns false,
// so it is still queued after it has dropped the REQUESTs that are not yet dispatched. Suspended
// or finished REQUESTs stay, and so do the queued answers to REQUESTs, which are removed from the
// sender.
bool P2PSession::filter_cmd(P2PCommandPtr& cmd) {
    switch (cmd->cmd_id()) {
        case P2PCommandNegligible::kKeepAliveId:
            return true;
        case P2PCommandNegligible::kNotInterestedId:
            m_peer.m_interested = 0;
            return true;
        case P2PCommandCancel::kId: {
            const size_t before = m_recv_cmds.size();
            m_recv_cmds.remove_if([](const RecvCmd& c) {
                return c.state == kCmdNew && c.cmd->cmd_id() == P2PCommandRequest::kId;
            });
            size_t n = before - m_recv_cmds.size();
            if (n > 0) {
                LOG4CPLUS_INFO(logger(), "Total " << n
                                                  << " 'REQUEST' commands removed after recv "
                                                     "'CANCEL' command.");
            }
            n = m_sender.remove_queued_responses(P2PCommandRequestResp::kId);
            if (n > 0) {
                LOG4CPLUS_INFO(logger(), "Total " << n
                                                  << " 'REQUEST' responses removed after recv "
                                                     "'CANCEL' command.");
            }
            return false;
        }
        default:
            return false;
    }
}

// ---- command handling --------------------------------------------------------------------

int P2PSession::handle_requests() {
    if (m_recv_cmds.empty()) {
        LOG4CPLUS_DEBUG(logger(), "no command to handle now.");
        return 1;
    }
    if (m_sender.has_response_pending()) {
        LOG4CPLUS_INFO(logger(),
                       "found response data need to send, so not handle received commands now.");
        return 1;
    }
    int handled = 0;
    bool suspended = false;
    auto it = m_recv_cmds.begin();
    while (it != m_recv_cmds.end()) {
        // A suspended front command blocks every command behind it until mark_front_finished turns
        // it into kCmdFinished.
        if (it->state == kCmdSuspended) {
            suspended = true;
            break;
        }
        if (it->state == kCmdFinished) {
            it = m_recv_cmds.erase(it);
            ++handled;
            continue;
        }
        const int r = m_handler.dispatch_cmd(it->cmd.get());
        if (r < 0) {
            return -1;
        }
        if (r == 0) {
            it->state = kCmdSuspended;
            suspended = true;
            break;
        }
        ++handled;
        // On a postpone the handled command stays in the list in its current state, so the next
        // call reaches it again before those behind it.
        if (m_peer.m_postpone) {
            m_peer.m_postpone = 0;
            break;
        }
        it = m_recv_cmds.erase(it);
    }
    if (handled >= 1) {
        LOG4CPLUS_INFO(logger(), "Total " << handled << " command handled this time.");
    } else {
        LOG4CPLUS_DEBUG(logger(),
                        "No command handled this time, found pending command ? " << suspended);
    }
    return suspended ? 0 : handled;
}

// This is called once a transfer or a response has gone out completely. The next handle_requests
// then erases the front command and counts it as handled.
void P2PSession::mark_front_finished() {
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

// ---- sending -----------------------------------------------------------------------------

int P2PSession::send_response(P2PCommand& response) {
    return m_sender.send_response(response);
}

void P2PSession::queue_response(std::unique_ptr<P2PCommand> response) {
    m_sender.queue_response(std::move(response));
}

// Both kAlreadyWaiting and a refusal become -1 here. A paced hand-over returns 0 with nothing
// sent, and on_timeout resumes it.
int P2PSession::send_file_part(const P2PCommand& request, const SendFilePart& part,
                               uint64_t file_size) {
    m_sender.start_file_part(part);
    return hand_over(request, file_size, false) == 0 ? 0 : -1;
}

int P2PSession::send_deferred_part(const P2PCommand& request, int file_handle, uint64_t file_size) {
    m_sender.set_file_handle(file_handle);
    return hand_over(request, file_size, false) == 0 ? 0 : -1;
}

// A grant of 0 marks the session as paced and hands nothing over. If the sender does not accept,
// the grant ends at once; otherwise on_sendfile_result ends it.
int P2PSession::hand_over(const P2PCommand& request, uint64_t file_size, bool resume) {
    if (m_sender.is_waiting_sendfile_ret()) {
        return P2PResponseSender::kAlreadyWaiting;
    }
    const uint64_t allowance = m_limiter.grant();
    m_paced = allowance == 0;
    if (m_paced) {
        return 0;
    }
    const int r = resume ? m_sender.resume_sendfile_request(request, file_size, allowance)
                         : m_sender.add_sendfile_request(request, file_size, 0, 0, allowance);
    if (r != 0) {
        m_limiter.end_grant();
    }
    return r;
}

int P2PSession::send_queued_responses() {
    return m_sender.send_queued_responses();
}

// This resumes the transfer for the front command, which the callers have found suspended or
// paced. If a worker already holds the socket, it counts as 0, meaning there is more to wait for.
int P2PSession::resume_suspended_transfer() {
    if (m_peer.m_file_index < 0) {
        LOG4CPLUS_ERROR(logger(),
                        "'GET' requested file index is invalid: -1 for socket fd " << m_peer.m_fd);
        m_peer.m_error.m_code = P2PSessionError::kFileGone;
        return -1;
    }
    SeedFileInfo* seedfile = current_seedfile();
    if (seedfile == nullptr) {
        LOG4CPLUS_WARN(logger(),
                       "!! can not find seed file context by file index " << m_peer.m_file_index);
        m_peer.m_error.m_code = P2PSessionError::kFileNotFound;
        return -1;
    }
    const int r = hand_over(*m_recv_cmds.front().cmd, seedfile->m_file_size, true);
    return r == P2PResponseSender::kAlreadyWaiting ? 0 : r;
}

// A suspended GET or REQUEST with file data, and no worker on the socket, goes back to the pool.
// Everything else finishes the sender's current response.
int P2PSession::send_response_remainder() {
    if (front_suspended_is_transfer() && !m_sender.is_waiting_sendfile_ret() &&
        m_sender.has_file_part()) {
        return resume_suspended_transfer();
    }
    return m_sender.send_response_remainder();
}

// The session total and the global statistics count every byte. The per-file record counts a byte
// only for a peer that is not p2p40 and whose requested size matches the file.
void P2PSession::on_data_sent(uint64_t offset, uint64_t count) {
    const uint64_t now = now_ms();
    m_peer.m_bytes_uploaded += count;
    const bool p2p40 = is_p2p40_version(uint32_t(m_peer.m_protocol_ver));
    SeedFileInfo* seedfile = current_seedfile();
    const bool part_file = seedfile != nullptr && seedfile->m_is_part_file;
    if (part_file) {
        LOG4CPLUS_INFO(logger(), "unfinish upload " << count);
    }
    m_ctx.upload_stat.add_uploaded(p2p40, part_file, count, now);
    if (!p2p40 && seedfile != nullptr && seedfile->m_file_size == m_peer.m_requested_file_size) {
        seedfile->add_uploaded(offset, count);
        seedfile->m_stat.record_sent(count, now);
    }
    m_limiter.on_data_sent(count, now);
}

// A result for another address, or one that arrives when none is awaited, is ignored with 1. The
// grant ends on the failure path and on the success path alike.
int P2PSession::on_sendfile_result(const SendFileResult& result) {
    if (result.m_peer_ip != m_peer.m_remote_addr) {
        LOG4CPLUS_WARN(logger(), "unexpected sendfile result on socket fd "
                                     << m_peer.m_fd << ", remote peer addr is wrong!");
        return 1;
    }
    if (!m_sender.is_waiting_sendfile_ret()) {
        LOG4CPLUS_WARN(logger(), "unexpected sendfile result on socket fd "
                                     << m_peer.m_fd << ", not in waiting result state!");
        return 1;
    }
    uint64_t offset = 0;
    if (m_sender.take_sendfile_result(result, offset) < 0) {
        m_limiter.end_grant();
        return -1;
    }
    if (result.m_data_sent > 0) {
        on_data_sent(offset, result.m_data_sent);
    }
    m_limiter.end_grant();
    m_paced = result.m_result == SendFileResult::kPaced;
    int r = m_sender.finish_sendfile_result(result);
    if (r != 1) {
        return r;
    }
    // Only a complete transfer (r == 1) reaches this point. The finished command is then cleared,
    // pending interested responses are sent, and the next commands are dispatched.
    mark_front_finished();
    if (m_allowance.has_pending_blocks()) {
        r = m_handler.send_pending_interestedresp(1);
        if (r != 1) {
            return r;
        }
    }
    return handle_requests();
}

// The order matters. A deferred request goes first. Then the rest of the current response goes
// out, and a session marked to close ends only once that rest is sent. The queue is flushed before
// any new command is dispatched.
int P2PSession::on_fd_writable() {
    if (m_peer.m_deferred_request) {
        return m_handler.send_deferred_request();
    }
    int r = send_response_remainder();
    if (r <= 0) {
        LOG4CPLUS_DEBUG(logger(), "send_response_remainder() returns " << r);
        return r;
    }
    if (m_peer.m_close_after_send) {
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
    return m_limiter.check_speed_over_max(speed, seedfile);
}

// This cuts the read timeout to what is left since the unfinished command began, but only while
// nothing else keeps the session busy. For example, with the command starting at 10000, a timeout
// of 30000 and the time now 25000, the result is 15000. At 41000 it is -1.
int P2PSession::bounded_read_timeout(int timeout_ms) const {
    if (timeout_ms <= 0 || !m_reader.has_partial_command() || m_partial_cmd_since < 0 ||
        has_received_cmds() || is_waiting_sendfile_ret() || is_over_limit()) {
        return timeout_ms;
    }
    const int64_t left = m_partial_cmd_since + timeout_ms - static_cast<int64_t>(now_ms());
    return left <= 0 ? -1 : static_cast<int>(left);
}

// An unsent envelope at timeout ends the session. After that come, in turn, a deferred request, a
// paced transfer, the speed limiter's sleep, and finally the handler's idle check.
int P2PSession::on_timeout() {
    if (m_sender.has_unsent_envelope()) {
        LOG4CPLUS_WARN(logger(),
                       "found response data need to send when fd " << m_peer.m_fd << " timeout");
        return -1;
    }
    if (m_peer.m_deferred_request) {
        return m_handler.send_deferred_request();
    }
    if (is_paced()) {
        return resume_suspended_transfer();
    }
    if (m_limiter.is_over_limit()) {
        return m_limiter.wake_after_sleep(current_seedfile()) ? handle_requests() : 1;
    }
    return m_handler.on_idle_timeout();
}

// ---- end of the session ------------------------------------------------------------------

void P2PSession::update_seedfile_stat() {
    LOG4CPLUS_DEBUG(logger(),
                    "update_seedfile_stat() called, file index is " << m_peer.m_file_index);
    if (m_peer.m_file_index < 0 || !m_peer.m_session_counted) {
        return;
    }
    m_peer.m_session_counted = 0;
    m_ctx.upload_stat.remove_session(m_peer.m_counted_part_file != 0);
    SeedFileInfo* seedfile = current_seedfile();
    if (seedfile == nullptr || seedfile->m_file_size != m_peer.m_requested_file_size) {
        return;
    }
    LOG4CPLUS_DEBUG(logger(), "bytes uploaded is " << m_peer.m_bytes_uploaded);
    seedfile->m_stat.remove_session(m_peer.m_counted_p2p40 != 0, m_peer.m_bytes_uploaded);
    if (!m_peer.m_counted_p2p40) {
        const int32_t min_time =
            seedfile->m_file_size >= kLargerFileSize ? 2 * kMinReportTimeMs : kMinReportTimeMs;
        if (m_peer.m_report_time_total >= min_time && m_peer.m_avg_down_speed > 0) {
            seedfile->m_stat.add_down_speed_sample(static_cast<uint32_t>(m_peer.m_avg_down_speed));
        }
    }
}

}  // namespace tarn
