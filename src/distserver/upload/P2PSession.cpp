#include "distserver/upload/P2PSession.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/AppClock.h"
#include "common/DynamicConfiguration.h"
#include "common/LittleEndian.h"
#include "common/Logging.h"
#include "common/PeerId.h"
#include "common/Utility.h"
#include "distserver/catalogue/SeedFileList.h"
#include "distserver/upload/SendFileThreadPool.h"
#include "distserver/upload/UploadContext.h"
#include "distserver/upload/UploadSchedulePolicy.h"
#include "distserver/upload/UploadSettings.h"
#include "distserver/upload/UploadStatRecord.h"
#include "p2pcommand/P2PCommandCancel.h"
#include "p2pcommand/P2PCommandCancelResp.h"
#include "p2pcommand/P2PCommandGet.h"
#include "p2pcommand/P2PCommandGetResp.h"
#include "p2pcommand/P2PCommandHandShake.h"
#include "p2pcommand/P2PCommandHandShakeResp.h"
#include "p2pcommand/P2PCommandInterested.h"
#include "p2pcommand/P2PCommandInterestedResp.h"
#include "p2pcommand/P2PCommandNegligible.h"
#include "p2pcommand/P2PCommandRequest.h"
#include "p2pcommand/P2PCommandRequestResp.h"
#include "p2pcommand/P2PProtocol.h"

TARN_CLASS_LOGGER(P2PSession)

namespace tarn {

namespace {

// A peer that pipelines more commands than this without waiting for answers is not a client.
constexpr size_t kMaxQueuedCmds = 4096;
constexpr uint64_t kRecentPeerMs = 300000;
constexpr uint32_t kServerInterestedVersion = 51;
constexpr uint32_t kQueuedInterestedVersion = 54;

uint8_t ratio_of(uint64_t bytes, uint64_t file_size) {
    if (file_size == 0) {
        return 0;
    }
    const uint64_t r = bytes * 100 / file_size;
    return static_cast<uint8_t>(std::min<uint64_t>(r, 255));
}

// The INTERESTED the server sends after accepting a handshake: any block, as many as exist.
std::unique_ptr<P2PCommandInterested> server_interested(uint32_t version) {
    auto interested = std::make_unique<P2PCommandInterested>();
    interested->set_header(version, 0);
    interested->m_by_what = 1;
    interested->m_min_block_size = 1024;
    interested->m_max_block_count = 2147483646;
    return interested;
}

}  // namespace

P2PSession::P2PSession(int fd, uint32_t remote_address, const UploadContext& context)
    : m_ctx(context), m_fd(fd), m_remote_addr(remote_address) {
    m_creation_time = now_ms();
}

P2PSession::~P2PSession() = default;

SeedFileList& P2PSession::catalogue() const {
    return m_ctx.catalogue;
}

uint64_t P2PSession::now_ms() const {
    return m_ctx.clock.now_ms();
}

SeedFileInfo* P2PSession::current_seedfile() const {
    return m_file_index < 0 ? nullptr : catalogue().at(m_file_index);
}

std::string P2PSession::get_remote_addr_string() const {
    return ip_to_string(m_remote_addr);
}

void P2PSession::set_nated(int8_t nated) {
    m_is_nated = nated;
    m_need_nat_probe = 0;
}

uint32_t P2PSession::get_upload_speed(uint32_t slots, uint64_t now) const {
    return m_upload_speed.get_avg_speed(slots, now == 0 ? now_ms() : now);
}

// ---- receiving ---------------------------------------------------------------------------

int P2PSession::recv_bytes(int fd, uint8_t* buf, int32_t want, int32_t& have, const char* stage) {
    while (have < want) {
        const ssize_t r = ::recv(fd, buf + have, static_cast<size_t>(want - have), 0);
        if (r > 0) {
            have += static_cast<int32_t>(r);
            continue;
        }
        if (r == 0) {
            LOG4CPLUS_DEBUG(logger(), "connection closed by remote peer gracefully on fd " << fd);
            return -1;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        m_socket_errno = errno;
        m_error_code = kErrSocket;
        LOG4CPLUS_ERROR(logger(), "recv() returns " << r << " on fd " << fd << stage << errno);
        return -1;
    }
    return 1;
}

int P2PSession::check_body_length(int64_t length) {
    if (length < 1 || length > int64_t(kMaxBodyLength)) {
        LOG4CPLUS_WARN(logger(), "!! invalid command body length: " << length);
        m_error_code = kErrDecode;
        return -1;
    }
    m_body.assign(static_cast<size_t>(length), 0);
    m_body_len = static_cast<int32_t>(length);
    m_body_recved = 0;
    return 1;
}

int P2PSession::recv_current_cmd(int fd) {
    if (m_tmp_protocol) {
        return recv_tmp_protocol_cmd(fd);
    }
    int32_t have = m_header_recved;
    if (m_header_len < 0) {
        const int r = recv_bytes(fd, m_header, 4, have, " (protocol ver), errno=");
        m_header_recved = static_cast<int16_t>(have);
        if (r != 1) {
            return r;
        }
        const uint32_t version = load_le32(m_header);
        if (is_tmp_protocol_marker(version)) {
            m_tmp_protocol = 1;
            std::memcpy(m_tmp_header, m_header, 4);
            m_header_len = static_cast<int16_t>(kTmpHeaderLength);
            return recv_tmp_protocol_cmd(fd);
        }
        if (!is_valid_version(version)) {
            LOG4CPLUS_WARN(logger(), "!! invalid protocol version: " << version);
            m_error_code = kErrDecode;
            return -1;
        }
        m_header_len = static_cast<int16_t>(is_p2p40_version(version) ? kP2P40HeaderLength
                                                                      : kP2P50HeaderLength);
    }
    if (m_header_recved > m_header_len) {
        LOG4CPLUS_ERROR(logger(), "?? impossible! received header bytes is"
                                      << m_header_recved << ", total header len is"
                                      << m_header_len);
        return -1;
    }
    if (m_header_recved < m_header_len) {
        const int r = recv_bytes(fd, m_header, m_header_len, have, " (header remain), errno=");
        m_header_recved = static_cast<int16_t>(have);
        if (r != 1) {
            return r;
        }
        const uint32_t words = m_header_len == int16_t(kP2P40HeaderLength) ? 2 : 1;
        if (check_body_length(load_le32(m_header + 4 * words)) < 0) {
            return -1;
        }
    }
    if (m_body_len > 0 && m_body_recved <= m_body_len) {
        const int r = recv_bytes(fd, m_body.data(), m_body_len, m_body_recved, " (body), errno=");
        if (r != 1) {
            return r;
        }
        LOG4CPLUS_DEBUG(logger(), "successfully recv a complete command.");
        return 1;
    }
    LOG4CPLUS_ERROR(logger(), "!! unexpected branch in recv_current_cmd.");
    return -1;
}

// The tmp framing: marker word, id byte, random word, version, random word, body length that
// leaves out the id byte.
int P2PSession::recv_tmp_protocol_cmd(int fd) {
    if (m_header_len < 0) {
        m_header_len = static_cast<int16_t>(kTmpHeaderLength);
        m_header_recved = 0;
    }
    if (m_header_recved > m_header_len) {
        LOG4CPLUS_ERROR(logger(), "?? impossible! received header bytes is"
                                      << m_header_recved << ", total header len is"
                                      << m_header_len);
        return -1;
    }
    if (m_header_recved < m_header_len) {
        int32_t have = m_header_recved;
        const int r = recv_bytes(fd, m_tmp_header, m_header_len, have, " (tmp protocol), errno=");
        m_header_recved = static_cast<int16_t>(have);
        if (r != 1) {
            return r;
        }
        const uint32_t version = load_le32(m_tmp_header + 9);
        if (!is_valid_version(version)) {
            LOG4CPLUS_WARN(logger(), "!! invalid protocol version: " << version);
            m_error_code = kErrDecode;
            return -1;
        }
        std::memcpy(m_header, m_tmp_header + 9, 4);
        if (check_body_length(int64_t(load_le32(m_tmp_header + 17)) + 1) < 0) {
            return -1;
        }
        m_body[0] = m_tmp_header[4];
        m_body_recved = 1;
    }
    if (m_body_len > 0 && m_body_recved <= m_body_len) {
        const int r =
            recv_bytes(fd, m_body.data(), m_body_len, m_body_recved, " (tmp protocol), errno=");
        if (r != 1) {
            return r;
        }
        LOG4CPLUS_DEBUG(logger(), "successfully recv a complete command.");
        return 1;
    }
    LOG4CPLUS_ERROR(logger(), "!! unexpected branch in recv_tmp_protocol_cmd.");
    return -1;
}

void P2PSession::reset_recv_state() {
    m_header_len = -1;
    m_header_recved = 0;
    m_body_len = -1;
    m_body_recved = 0;
    m_body.clear();
}

int P2PSession::recv_all(int fd) {
    for (;;) {
        const int r = recv_current_cmd(fd);
        if (r <= 0) {
            return r;
        }
        // The factory reads the version first and, for p2p40, the sequence second.
        uint8_t header[kP2P40HeaderLength] = {};
        int32_t header_len = m_header_len;
        if (m_tmp_protocol) {
            std::memcpy(header, m_header, 4);
            header_len = 4;
        } else {
            std::memcpy(header, m_header, static_cast<size_t>(m_header_len));
        }
        P2PCommandPtr cmd =
            P2PCommandFactory::create(header, header_len, m_body.data(), m_body_len);
        reset_recv_state();
        if (!cmd) {
            m_error_code = kErrDecode;
            return -1;
        }
        LOG4CPLUS_INFO(logger(), "successfully receive '" << cmd->name() << "' command from "
                                                          << get_remote_addr_string()
                                                          << ",  fd=" << fd);
        if (!filter_cmd(cmd)) {
            if (m_recv_cmds.size() >= kMaxQueuedCmds) {
                LOG4CPLUS_WARN(logger(), "too many commands queued on fd "
                                             << fd << " (" << m_recv_cmds.size() << "), close it.");
                m_error_code = kErrDecode;
                return -1;
            }
            m_recv_cmds.push_back(RecvCmd{std::move(cmd), kCmdNew});
        }
    }
}

bool P2PSession::filter_cmd(P2PCommandPtr& cmd) {
    switch (cmd->cmd_id()) {
        case P2PCommandNegligible::kKeepAliveId:
            return true;
        case P2PCommandNegligible::kNotInterestedId:
            m_interested = 0;
            return true;
        case P2PCommandCancel::kId: {
            size_t before = m_recv_cmds.size();
            m_recv_cmds.remove_if([](const RecvCmd& c) {
                return c.state == kCmdNew && c.cmd->cmd_id() == P2PCommandRequest::kId;
            });
            size_t n = before - m_recv_cmds.size();
            if (n > 0) {
                LOG4CPLUS_INFO(logger(), "Total " << n
                                                  << " 'REQUEST' commands removed after recv "
                                                     "'CANCEL' command.");
            }
            before = m_queued_resps.size();
            m_queued_resps.remove_if([](const std::unique_ptr<P2PCommand>& r) {
                return r->cmd_id() == P2PCommandRequestResp::kId;
            });
            n = before - m_queued_resps.size();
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
    if (m_resp_len > 0 || !m_queued_resps.empty()) {
        LOG4CPLUS_INFO(logger(),
                       "found response data need to send, so not handle received commands now.");
        return 1;
    }
    int handled = 0;
    bool suspended = false;
    auto it = m_recv_cmds.begin();
    while (it != m_recv_cmds.end()) {
        if (it->state == kCmdSuspended) {
            suspended = true;
            break;
        }
        if (it->state == kCmdFinished) {
            it = m_recv_cmds.erase(it);
            ++handled;
            continue;
        }
        const int r = dispatch_cmd(it->cmd.get());
        if (r < 0) {
            return -1;
        }
        if (r == 0) {
            it->state = kCmdSuspended;
            suspended = true;
            break;
        }
        ++handled;
        if (m_postpone) {
            m_postpone = 0;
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

int P2PSession::dispatch_cmd(P2PCommand* cmd) {
    switch (cmd->cmd_id()) {
        case P2PCommandGet::kId:
            return handle_get_cmd(static_cast<P2PCommandGet*>(cmd));
        case P2PCommandHandShake::kId:
            return handle_handshake_cmd(static_cast<P2PCommandHandShake*>(cmd));
        case P2PCommandInterested::kId:
            return handle_interested_cmd(static_cast<P2PCommandInterested*>(cmd));
        case P2PCommandInterestedResp::kId:
            return handle_interestedresp_cmd(static_cast<P2PCommandInterestedResp*>(cmd));
        case P2PCommandRequest::kId:
            return handle_request_cmd(static_cast<P2PCommandRequest*>(cmd));
        case P2PCommandCancel::kId:
            return handle_cancel_cmd(cmd);
        default:
            LOG4CPLUS_WARN(logger(), "can not handle cmd '" << cmd->name() << "'.");
            return -1;
    }
}

bool P2PSession::check_protocol_family(const P2PCommand* cmd) {
    const uint32_t v = cmd->version();
    if (m_protocol_ver == -1) {
        m_protocol_ver = static_cast<int16_t>(v);
        return true;
    }
    const bool ok = is_p2p40_version(uint32_t(m_protocol_ver)) ? is_p2p40_version(v) : v >= 50;
    if (!ok) {
        LOG4CPLUS_WARN(logger(), "!! previous cmd protocol "
                                     << m_protocol_ver << " not compatible with  protocol " << v);
        m_error_code = kErrFamily;
    }
    return ok;
}

bool P2PSession::check_refused_peer() {
    const uint64_t key = refused_peer_key(m_remote_addr, m_file_index);
    uint16_t times = 0;
    if (!m_ctx.peers.get_refused_times(key, times)) {
        return true;
    }
    if (times < m_ctx.settings.max_refused_times) {
        LOG4CPLUS_DEBUG(logger(), "!! peer '" << get_remote_addr_string() << "' refused times is "
                                              << times << ", not allow it to connect now.");
        m_ctx.peers.put_refused_times(key, static_cast<uint16_t>(times + 1));
        m_error_code = kErrRefused;
        return false;
    }
    LOG4CPLUS_INFO(logger(), "peer '" << get_remote_addr_string() << "' refused times is " << times
                                      << ", now allow it to connect.");
    return true;
}

bool P2PSession::check_file_session_limit(SeedFileInfo* seedfile) {
    const int32_t max = m_ctx.settings.max_connections;
    const int32_t sessions = m_ctx.peers.session_count();
    const int32_t share = seedfile->m_connection_share;
    if (max >= 1 && share >= 1 && max - sessions < max / 40) {
        const int32_t n = seedfile->m_stat.session_count();
        if (n > share + max / 40) {
            LOG4CPLUS_INFO(logger(), "seedfile '" << seedfile->m_path << "' session num is " << n
                                                  << ",  and max allowed session num is " << share);
            m_error_code = kErrSessionLimit;
            return false;
        }
    }
    return true;
}

void P2PSession::count_new_session(SeedFileInfo* seedfile, bool p2p40) {
    const uint64_t now = now_ms();
    bool recent = false;
    uint64_t first_seen = 0;
    if (m_ctx.peers.get_recent_peer(m_remote_addr, first_seen)) {
        recent = now >= first_seen && now - first_seen < kRecentPeerMs;
    } else {
        m_ctx.peers.put_recent_peer(m_remote_addr, now);
    }
    seedfile->m_stat.add_session(p2p40, m_remote_addr, recent, now);
    upload_stat().add_session(seedfile->m_is_part_file);
    m_session_counted = 1;
    m_counted_p2p40 = p2p40 ? 1 : 0;
    m_counted_part_file = seedfile->m_is_part_file ? 1 : 0;
}

UploadStatRecord& P2PSession::upload_stat() const {
    return m_ctx.upload_stat;
}

void P2PSession::read_max_speed_allowed(SeedFileInfo* seedfile) {
    if (m_max_speed_allowed != -1) {
        return;
    }
    const int32_t v = m_ctx.dyna_conf.get_int(seedfile->m_path, "distfiles.upload.speed.max.kb", 0);
    m_max_speed_allowed = static_cast<int16_t>(std::clamp<int32_t>(v, 0, INT16_MAX));
    m_max_speed_allowed_copy = m_max_speed_allowed;
    LOG4CPLUS_INFO(logger(), "m_max_speed_allowed=" << m_max_speed_allowed);
}

uint64_t P2PSession::ask_max_upload_bytes(SeedFileInfo* seedfile, bool old_client) {
    m_max_upload_bytes = m_ctx.policy.calc_max_upload_bytes(m_is_nated == 1, old_client, seedfile);
    LOG4CPLUS_INFO(logger(), "peer '" << get_remote_addr_string()
                                      << "' max uploaded allowed bytes is " << m_max_upload_bytes);
    return m_max_upload_bytes;
}

int P2PSession::answer_closing(P2PCommand* response) {
    m_close_after_send = 1;
    const int r = send_response(nullptr, response, nullptr);
    return r == 1 ? -1 : r;
}

int P2PSession::handle_handshake_cmd(P2PCommandHandShake* cmd) {
    P2PCommandHandShakeResp resp;
    resp.set_header(response_version(cmd->version()), 0);
    resp.m_peerid = get_local_peerid();
    resp.m_product_version = m_ctx.settings.product_version();
    if (!check_protocol_family(cmd)) {
        resp.m_result = P2PCommandHandShakeResp::kUnavailable;
        return answer_closing(&resp);
    }
    const uint32_t client_version = cmd->client_version();
    LOG4CPLUS_INFO(logger(), "client version is : " << client_version);
    if (!m_ctx.settings.check_client_version(client_version)) {
        return send_response(nullptr, P2PCommandNegligible::unknown(m_tmp_protocol != 0), nullptr);
    }
    m_client_version = client_version;
    m_peer_id = cmd->m_peerid;
    m_is_nated = inet_addr(cmd->m_internal_ip.c_str()) != m_remote_addr ? 1 : 0;
    LOG4CPLUS_DEBUG(logger(),
                    "peer '" << get_remote_addr_string() << "' is_nated=" << int(m_is_nated));

    SeedFileList& list = catalogue();
    const int index = list.find_by_gcid(cmd->m_filesize, cmd->m_gcid);
    if (index < 0) {
        LOG4CPLUS_INFO(logger(), "Requested file (size=" << cmd->m_filesize << ") not available.");
        m_error_code = kErrFileNotFound;
        resp.m_result = P2PCommandHandShakeResp::kUnavailable;
        return answer_closing(&resp);
    }
    SeedFileInfo* seedfile = list.at(index);
    if (seedfile == nullptr) {
        LOG4CPLUS_WARN(logger(), "!! can not find seed file context by file index " << index);
        m_error_code = kErrFileNotFound;
        return -1;
    }
    const int32_t previous_index = m_file_index;
    m_file_index = index;
    if (!check_refused_peer() || !check_file_session_limit(seedfile)) {
        m_file_index = previous_index;
        return -1;
    }
    if (!seedfile->m_is_part_file && !seedfile->m_in_service && !file_exists(seedfile->m_path)) {
        LOG4CPLUS_WARN(logger(), "seedfile '" << seedfile->m_path << "' is gone, removed.");
        if (FILE* f = std::fopen("no_filepathname", "a+")) {
            std::fprintf(f, "[path=%s] [filesize=%llu]\n", seedfile->m_path.c_str(),
                         static_cast<unsigned long long>(seedfile->m_file_size));
            std::fclose(f);
        }
        list.remove_seedfile(index);
        m_file_index = previous_index;
        m_error_code = kErrFileNotFound;
        return -1;
    }
    const int file_fd = seedfile->open_file();
    LOG4CPLUS_INFO(logger(), "peer '" << get_remote_addr_string() << "' requested file is "
                                      << seedfile->m_path << ", size=" << seedfile->m_file_size
                                      << ", file-fd=" << file_fd);
    m_requested_file_size = cmd->m_filesize;
    std::memcpy(m_requested_gcid, cmd->m_gcid, kIdSize);
    if (previous_index < 0 && !m_session_counted && cmd->m_filesize == seedfile->m_file_size) {
        count_new_session(seedfile, false);
    }

    if (seedfile->m_is_part_file) {
        if (file_fd < 0) {
            LOG4CPLUS_WARN(logger(), "the file " << seedfile->m_path << " can not be opened.");
            m_error_code = kErrFileNotFound;
            resp.m_result = P2PCommandHandShakeResp::kUnavailable;
            return answer_closing(&resp);
        }
    } else {
        read_max_speed_allowed(seedfile);
        if (m_max_upload_bytes == 0) {
            ask_max_upload_bytes(seedfile, false);
        }
        allocate_initial_blocks(seedfile);
    }

    resp.m_result = P2PCommandHandShakeResp::kAccepted;
    const int r = send_response(cmd, &resp, seedfile);
    if (r == 1) {
        const int r2 =
            send_response(nullptr, server_interested(kServerInterestedVersion).get(), nullptr);
        if (r2 >= 0) {
            LOG4CPLUS_INFO(logger(), "successfully send 'INTERESTED' request to remote peer.");
        }
        return r2;
    }
    if (r == 0) {
        m_queued_resps.push_back(server_interested(kQueuedInterestedVersion));
    }
    return r;
}

void P2PSession::allocate_initial_blocks(SeedFileInfo* seedfile) {
    // The file marks what it adds in the set it is given; the session's own set only takes
    // blocks once they are offered, so the file works on a scratch copy.
    BlockSet known = m_uploadable_blocks;
    for (uint16_t b : m_pending_blocks) {
        if (b < kMaxUploadBlocks) {
            known.set(b);
        }
    }
    if (!seedfile->choose_uploadable_blocks(known, m_pending_blocks, m_max_upload_bytes,
                                            m_bytes_uploaded)) {
        LOG4CPLUS_INFO(logger(), "calc uploadable blocks failed for file(size="
                                     << seedfile->m_file_size << ")!");
    }
    if (m_pending_blocks.empty()) {
        LOG4CPLUS_INFO(logger(), "pending uploadable blocks num is 0!");
        return;
    }
    size_t k = std::max<size_t>(1, m_pending_blocks.size() / 6);
    if (m_ctx.settings.speedup_mode_enabled) {
        k = m_pending_blocks.size();
    }
    const size_t n = move_pending_blocks(k);
    LOG4CPLUS_DEBUG(logger(), "try to alloc " << k
                                              << " blocks to uploadable list, really allocated "
                                                 "num is "
                                              << n);
}

size_t P2PSession::move_pending_blocks(size_t k) {
    size_t n = 0;
    while (n < k && !m_pending_blocks.empty()) {
        const uint16_t b = m_pending_blocks.front();
        m_pending_blocks.erase(m_pending_blocks.begin());
        if (b < kMaxUploadBlocks) {
            m_uploadable_blocks.set(b);
            ++n;
        }
    }
    return n;
}

void P2PSession::part_file_ranges(SeedFileInfo* seedfile, std::vector<ByteRange>& ranges) const {
    // A part file offers what has been written of it so far.
    ranges.clear();
    const uint64_t have = std::min(file_size(seedfile->m_path), seedfile->m_file_size);
    if (have > 0) {
        ranges.push_back(ByteRange{0, have});
    }
}

int P2PSession::send_interestedresp(SeedFileInfo* seedfile, const std::vector<ByteRange>& ranges,
                                    uint32_t version) {
    P2PCommandInterestedResp resp;
    resp.set_header(version, 0);
    uint64_t total = 0;
    for (const ByteRange& r : ranges) {
        resp.add_range(r.offset, r.length);
        total += r.length;
    }
    resp.m_down_ratio = ratio_of(total, seedfile->m_file_size);
    return send_response(nullptr, &resp, seedfile);
}

int P2PSession::handle_interested_cmd(P2PCommandInterested* cmd) {
    if (!check_protocol_family(cmd)) {
        return -1;
    }
    if (m_file_index < 0) {
        LOG4CPLUS_WARN(logger(), "requested file index is "
                                     << m_file_index << ", no handshake before 'INTERESTED'.");
        m_error_code = kErrNoHandshake;
        return -1;
    }
    SeedFileInfo* seedfile = current_seedfile();
    if (seedfile == nullptr) {
        LOG4CPLUS_WARN(logger(), "unable to get seedfile info by file-index "
                                     << m_file_index << " when handle_interested_cmd() on fd "
                                     << m_fd);
        m_error_code = kErrNoSeedFile;
        return -1;
    }
    m_interested_ver = cmd->version();
    std::vector<ByteRange> ranges;
    if (seedfile->m_is_part_file) {
        part_file_ranges(seedfile, ranges);
    } else if (seedfile->m_window_length > 0) {
        ranges.push_back(ByteRange{seedfile->m_window_start, seedfile->m_window_length});
        m_offered_range = ranges.back();
    } else {
        seedfile->merge_uploadable_blocks(m_uploadable_blocks, ranges);
        if (ranges.empty()) {
            LOG4CPLUS_WARN(logger(),
                           "uploadable block count is 0 when handle 'INTERESTED' cmd, "
                           "maybe handshake failed or in illegal state.");
            m_error_code = kErrNoHandshake;
            return -1;
        }
    }
    return send_interestedresp(seedfile, ranges, response_version(cmd->version()));
}

SeedFileInfo* P2PSession::recheck_seedfile() {
    SeedFileInfo* seedfile = current_seedfile();
    if (seedfile != nullptr && seedfile->m_file_size == m_requested_file_size) {
        return seedfile;
    }
    const int index = catalogue().find_by_gcid(m_requested_file_size, m_requested_gcid);
    seedfile = index < 0 ? nullptr : catalogue().at(index);
    if (seedfile == nullptr) {
        LOG4CPLUS_WARN(logger(), "!! requested file (filesize= "
                                     << m_requested_file_size
                                     << ") not available, maybe removed from seedfile list.");
        m_error_code = kErrFileGone;
        return nullptr;
    }
    LOG4CPLUS_INFO(logger(), "previous requested file index is " << m_file_index
                                                                 << ", current index is " << index);
    m_file_index = index;
    return seedfile;
}

int P2PSession::handle_interestedresp_cmd(P2PCommandInterestedResp* cmd) {
    if (m_file_index < 0) {
        LOG4CPLUS_WARN(logger(), "requested file index is "
                                     << m_file_index << ", no handshake before 'INTERESTEDRESP'.");
        m_error_code = kErrNoHandshake;
        return -1;
    }
    SeedFileInfo* seedfile = recheck_seedfile();
    if (seedfile == nullptr) {
        return -1;
    }
    const int calculated = ratio_of(cmd->m_total_bytes, seedfile->m_file_size);
    const int diff = calculated - int(cmd->m_down_ratio);
    if (diff < -1 || diff > 1) {
        LOG4CPLUS_WARN(logger(), "calculated down ratio is "
                                     << calculated << ", but reported down ratio is "
                                     << int(cmd->m_down_ratio)
                                     << " for filesize=" << seedfile->m_file_size);
    }
    m_down_ratio = cmd->m_down_ratio;
    if (cmd->m_down_ratio >= 100) {
        return send_response(nullptr, P2PCommandNegligible::not_interested(m_tmp_protocol != 0),
                             seedfile);
    }
    const uint64_t now = now_ms();
    if (m_last_report_time == 0) {
        m_last_report_time = now == 0 ? 1 : now;
        m_last_report_bytes = cmd->m_total_bytes;
        LOG4CPLUS_DEBUG(logger(),
                        "it's first time to receive INTERESTEDRESP cmd from remote peer, "
                        "down-bytes="
                            << cmd->m_total_bytes);
        return 1;
    }
    const uint64_t dt = now > m_last_report_time ? now - m_last_report_time : 0;
    const uint64_t db =
        cmd->m_total_bytes > m_last_report_bytes ? cmd->m_total_bytes - m_last_report_bytes : 0;
    m_report_time_total += static_cast<int32_t>(std::min<uint64_t>(dt, INT32_MAX));
    m_report_bytes_total += db;
    if (dt > 0) {
        m_last_down_speed = static_cast<int32_t>(std::min<uint64_t>(db / dt, INT32_MAX));
    } else {
        m_last_down_speed = db > 0 ? 100 : 0;
    }
    m_avg_down_speed = m_report_time_total > 0
                           ? static_cast<int32_t>(std::min<uint64_t>(
                                 m_report_bytes_total / uint64_t(m_report_time_total), INT32_MAX))
                           : m_last_down_speed;
    m_last_report_time = now;
    m_last_report_bytes = cmd->m_total_bytes;
    LOG4CPLUS_DEBUG(logger(), "after handle INTERESTEDRESP from "
                                  << get_remote_addr_string() << ",  cur_time_delta=" << dt
                                  << ", down_bytes_delta=" << db
                                  << ", last_down_speed=" << m_last_down_speed
                                  << ", total_down_speed=" << m_avg_down_speed);

    const UploadSettings& settings = m_ctx.settings;
    if (settings.only_upload_slow_peers &&
        int64_t(m_report_time_total) > int64_t(settings.peer_cut_min_time_sec) * 1000) {
        const uint64_t age = now > m_creation_time ? now - m_creation_time : 0;
        const int64_t rate = age > 0 ? int64_t(m_bytes_uploaded / age) : 0;
        if (m_avg_down_speed > 0 && m_avg_down_speed < 10240 && m_avg_down_speed > rate &&
            m_avg_down_speed - rate > settings.slow_peers_speed_diff_kb) {
            upload_stat().count_cut_peer();
            return send_response(nullptr, P2PCommandNegligible::unknown(m_tmp_protocol != 0),
                                 seedfile);
        }
    }
    return 1;
}

int P2PSession::handle_request_cmd(P2PCommandRequest* cmd) {
    if (!check_protocol_family(cmd)) {
        return -1;
    }
    if (m_file_index < 0) {
        LOG4CPLUS_WARN(logger(), "requested file index is " << m_file_index
                                                            << ", no handshake before 'REQUEST'.");
        m_error_code = kErrNoHandshake;
        return -1;
    }
    SeedFileInfo* seedfile = recheck_seedfile();
    if (seedfile == nullptr) {
        return -1;
    }
    const uint64_t size = seedfile->m_file_size;
    // The send path carries the length in 32 bits; a longer range could only be truncated.
    if (cmd->m_file_pos >= size || cmd->m_file_len > size - cmd->m_file_pos ||
        cmd->m_file_len > UINT32_MAX) {
        LOG4CPLUS_WARN(logger(), "!! invalid 'REQUEST' param: m_file_pos="
                                     << cmd->m_file_pos << ", m_file_len=" << cmd->m_file_len
                                     << ", but target filesize is " << size);
        m_error_code = kErrFileGone;
        return -1;
    }
    if (m_ctx.settings.check_p2p50_block_range && seedfile->m_block_size > 0) {
        const uint64_t bs = uint64_t(seedfile->m_block_size);
        const uint64_t first = cmd->m_file_pos / bs;
        if (first >= kMaxUploadBlocks || !m_uploadable_blocks.test(first)) {
            LOG4CPLUS_WARN(logger(), "!! invalid 'REQUEST' param: m_file_pos="
                                         << cmd->m_file_pos << ", block_index=" << first
                                         << ", but this block not allowed to upload.");
            m_error_code = kErrFileGone;
            return -1;
        }
        const uint64_t end = cmd->m_file_pos + cmd->m_file_len;
        const uint64_t last = cmd->m_file_len > 0 ? (end - 1) / bs : first;
        if (last != first && (last >= kMaxUploadBlocks || !m_uploadable_blocks.test(last))) {
            LOG4CPLUS_WARN(logger(), "!! invalid 'REQUEST' param: m_file_pos+m_request_len="
                                         << end << ", end_block_index=" << last
                                         << ", but this block not allowed to upload.");
            m_error_code = kErrFileGone;
            return -1;
        }
    }
    if (m_max_upload_bytes > 0 && m_bytes_uploaded > m_max_upload_bytes) {
        return refuse_over_allowance(false);
    }
    if (cmd->m_file_len >= 1024 && postpone_over_speed(seedfile)) {
        return 1;
    }
    const int file_fd = seedfile->open_file();
    if (file_fd < 0) {
        m_error_code = kErrFileNotFound;
        return -1;
    }
    m_file_part = SendFilePart{file_fd, cmd->m_file_pos, cmd->m_file_len};
    m_file_part_sent = 0;
    if (seedfile->m_in_service) {
        return add_sendfile_request(cmd, seedfile, 0, 0) == 0 ? 0 : -1;
    }
    // The file is being put back into service; serve the request when it is.
    m_stored_request.reset(new P2PCommandRequest(*cmd));
    m_stored_request_ver = cmd->version();
    m_deferred_request = 1;
    m_timeout = static_cast<int32_t>(std::min<uint64_t>(
        std::max<uint64_t>(m_ctx.settings.read_timeout_ms, size / 1024 * 5), INT32_MAX));
    LOG4CPLUS_INFO(logger(), "timeout = " << m_timeout);
    return 1;
}

bool P2PSession::postpone_over_speed(SeedFileInfo* seedfile) {
    uint32_t speed = 0;
    if (!check_speed_over_max(speed, seedfile)) {
        m_over_limit = 0;
        return false;
    }
    LOG4CPLUS_INFO(logger(), "peer '" << get_remote_addr_string() << "' upload speed(" << speed
                                      << ") over limit.");
    m_over_limit = 1;
    m_postpone = 1;
    return true;
}

int P2PSession::refuse_over_allowance(bool p2p40) {
    const std::string text = "peer '" + get_remote_addr_string() + "' exceed upload limit after " +
                             std::to_string(m_bytes_uploaded) + " uploaded.";
    if (p2p40) {
        LOG4CPLUS_INFO(logger(), text);
    } else {
        LOG4CPLUS_WARN(logger(), text);
    }
    m_ctx.peers.put_refused_times(refused_peer_key(m_remote_addr, m_file_index), 0);
    m_error_code = kErrRefused;
    return -1;
}

int P2PSession::handle_get_cmd(P2PCommandGet* cmd) {
    if (!check_protocol_family(cmd)) {
        return -1;
    }
    P2PCommandGetResp resp;
    resp.set_header(cmd->version(), cmd->sequence());
    if (!m_ctx.settings.client_version_unrestricted()) {
        return answer_closing(&resp);
    }
    m_peer_id = "*";
    SeedFileList& list = catalogue();
    const int index = list.find_by_cid(cmd->m_filesize, cmd->m_cid);
    if (index < 0) {
        LOG4CPLUS_INFO(logger(), "Requested file(size=" << cmd->m_filesize << ") not available.");
        m_error_code = kErrFileNotFound;
        return answer_closing(&resp);
    }
    if (m_file_index >= 0 && index != m_file_index) {
        LOG4CPLUS_WARN(logger(), "'GET' requested file index now is "
                                     << index << ", but previous index is " << m_file_index);
    }
    SeedFileInfo* seedfile = list.at(index);
    if (seedfile == nullptr) {
        LOG4CPLUS_WARN(logger(), "!! can not find seed file context by file index " << index);
        m_error_code = kErrFileNotFound;
        return -1;
    }
    if (!seedfile->m_in_service) {
        LOG4CPLUS_WARN(logger(), "handle_get_cmd get the file is not localfile ");
        m_error_code = kErrFileNotFound;
        return -1;
    }
    const int32_t previous_index = m_file_index;
    m_file_index = index;
    if (!m_session_counted && cmd->m_filesize == seedfile->m_file_size) {
        if (!check_refused_peer() || !check_file_session_limit(seedfile)) {
            m_file_index = previous_index;
            return -1;
        }
        count_new_session(seedfile, true);
    }
    read_max_speed_allowed(seedfile);
    m_requested_file_size = cmd->m_filesize;

    if (m_is_nated == -1) {
        uint8_t nated = 0;
        if (!m_ctx.peers.get_nat_type(m_remote_addr, nated)) {
            LOG4CPLUS_INFO(logger(), "peer '" << get_remote_addr_string()
                                              << "' NAT type unknown, so we should wait NAT "
                                                 "type check result.");
            m_need_nat_probe = 1;
            m_postpone = 1;
            return 1;
        }
        LOG4CPLUS_INFO(logger(), "peer '" << get_remote_addr_string() << "' NAT type is "
                                          << int(nated) << " from nat-type LRU list.");
        m_is_nated = static_cast<int8_t>(nated);
    }
    if (m_max_upload_bytes > 0) {
        if (m_bytes_uploaded > m_max_upload_bytes) {
            return refuse_over_allowance(true);
        }
    } else {
        ask_max_upload_bytes(seedfile, true);
    }
    if (cmd->m_request_file_len >= 1024 && postpone_over_speed(seedfile)) {
        ++m_sleep_count;
        return 1;
    }
    const int file_fd = seedfile->open_file();
    if (file_fd < 0) {
        m_error_code = kErrFileNotFound;
        return -1;
    }
    // The pool sends at most 64 KiB for one GET and announces exactly what it sends.
    m_file_part =
        SendFilePart{file_fd, cmd->m_request_file_pos,
                     std::min<uint64_t>(cmd->m_request_file_len, SendFileThreadPool::kMaxGetData)};
    m_file_part_sent = 0;
    return add_sendfile_request(cmd, seedfile, 0, 0) == 0 ? 0 : -1;
}

int P2PSession::handle_cancel_cmd(P2PCommand* cmd) {
    if (!check_protocol_family(cmd)) {
        return -1;
    }
    P2PCommandCancelResp resp;
    resp.set_header(response_version(cmd->version()), 0);
    return send_response(cmd, &resp, nullptr);
}

void P2PSession::update_seedfile_stat() {
    LOG4CPLUS_DEBUG(logger(), "update_seedfile_stat() called, file index is " << m_file_index);
    if (m_file_index < 0 || !m_session_counted) {
        return;
    }
    m_session_counted = 0;
    upload_stat().remove_session(m_counted_part_file != 0);
    SeedFileInfo* seedfile = current_seedfile();
    if (seedfile == nullptr || seedfile->m_file_size != m_requested_file_size) {
        return;
    }
    LOG4CPLUS_DEBUG(logger(), "bytes uploaded is " << m_bytes_uploaded);
    seedfile->m_stat.remove_session(m_counted_p2p40 != 0, m_bytes_uploaded);
    if (!m_counted_p2p40) {
        const int32_t min_time = seedfile->m_file_size >= 10240 ? 4000 : 2000;
        if (m_report_time_total >= min_time && m_avg_down_speed > 0) {
            seedfile->m_stat.add_down_speed_sample(static_cast<uint32_t>(m_avg_down_speed));
        }
    }
}

}  // namespace tarn
