/*
 * Turns each decoded command of one upload session into checks, peer-state changes and replies,
 * all through the session's shared peer state, block allowance, speed limiter and upload context.
 * dispatch_cmd routes by command id. A HANDSHAKE (newer family) or GET (older family) binds the
 * session to a catalogue file by size and id, applies refusal and per-file session limits, counts
 * the session and sets the peer's byte allowance. INTERESTED and INTERESTEDRESP then exchange what
 * may be downloaded and how far the peer has got, and REQUEST or GET sends file parts, or
 * postpones or defers them. A result of -1 ends the session; 1 and 0 come from the session's send
 * calls, where 1 means the reply went out and 0 that it is still going out.
 */
#include "distserver/upload/P2PCommandHandler.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/AppClock.h"
#include "common/AtomicFile.h"
#include "common/DynamicConfiguration.h"
#include "common/FileInfo.h"
#include "common/LineField.h"
#include "common/LocalTime.h"
#include "common/Logging.h"
#include "common/PeerId.h"
#include "common/RegularFile.h"
#include "common/SocketIo.h"
#include "distserver/catalogue/SeedFileList.h"
#include "distserver/upload/P2PBlockAllowance.h"
#include "distserver/upload/P2PCommandSession.h"
#include "distserver/upload/P2PPeerLists.h"
#include "distserver/upload/P2PSpeedLimiter.h"
#include "distserver/upload/PeerLists.h"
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
#include "p2pcommand/P2PProtocol.h"

// Part of the session: it logs under the session's name, which is what operators filter on.
TARN_CLASS_LOGGER(P2PSession)

namespace tarn {

namespace {

// A peer back within this time is the same download, not a new session on the file.
constexpr uint64_t kRecentPeerMs = 300000;
// The INTERESTED the server sends after accepting a handshake, and the one it queues when the
// handshake's answer is still going out.
constexpr uint32_t kServerInterestedVersion = 51;
constexpr uint32_t kQueuedInterestedVersion = 54;
// Version of the INTERESTEDRESPs the server offers on its own, whatever the peer speaks.
constexpr uint32_t kOfferVersion = 51;
// Shorter requests are served without a look at the peer's speed.
constexpr uint64_t kMinSpeedCheckedLength = 1024;
// The slow-peer rule only looks at peers that download slower than this.
constexpr int32_t kSlowPeerDownSpeed = 10240;

// Percent of the file that `bytes` covers, capped at 255 so it fits a byte; an empty file gives 0.
// Example: 300 of 1000 bytes gives 30, and 3000 of 1000 gives 300, capped to 255.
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
    // Sequence 0: this INTERESTED answers no command of the peer.
    interested->set_header(version, 0);
    interested->m_by_what = 1;
    interested->m_min_block_size = 1024;
    interested->m_max_block_count = 2147483646;
    return interested;
}

}  // namespace

P2PPeerState& P2PCommandHandler::peer() {
    return m_session.peer();
}

const UploadContext& P2PCommandHandler::ctx() const {
    return m_session.context();
}

SeedFileList& P2PCommandHandler::catalogue() const {
    return ctx().catalogue;
}

uint64_t P2PCommandHandler::now_ms() const {
    return ctx().clock.steady_ms();
}

// A negative index means no file is bound to the session yet; a bound index can still yield null
// from the catalogue, so callers check.
SeedFileInfo* P2PCommandHandler::current_seedfile() {
    const int32_t index = peer().m_file_index;
    return index < 0 ? nullptr : catalogue().at(index);
}

std::string P2PCommandHandler::peer_address() {
    return ip_to_string(peer().m_remote_addr);
}

// Each handler's result is passed back unchanged; any other command id ends the session. CANCEL
// gets the base pointer because its handler only reads the version.
int P2PCommandHandler::dispatch_cmd(P2PCommand* cmd) {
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

// The first command fixes the session's protocol family by storing its version; later commands
// must belong to the same family: a 40-family session only takes 40-family versions, any other
// only 50-family versions. A mismatch records kFamily and fails.
bool P2PCommandHandler::check_protocol_family(const P2PCommand* cmd) {
    P2PPeerState& p = peer();
    const uint32_t v = cmd->version();
    if (p.m_protocol_ver == -1) {
        p.m_protocol_ver = static_cast<int16_t>(v);
        return true;
    }
    const bool ok =
        is_p2p40_version(uint32_t(p.m_protocol_ver)) ? is_p2p40_version(v) : is_p2p50_version(v);
    if (!ok) {
        LOG4CPLUS_WARN(logger(), "!! previous cmd protocol "
                                     << p.m_protocol_ver << " not compatible with  protocol " << v);
        p.m_error.m_code = P2PSessionError::kFamily;
    }
    return ok;
}

bool P2PCommandHandler::check_refused_peer() {
    P2PPeerState& p = peer();
    // The key combines address and bound file index, so callers must set m_file_index to the
    // requested file before calling.
    const uint64_t key = refused_peer_key(p.m_remote_addr, p.m_file_index);
    uint16_t times = 0;
    // A peer with no refusal entry is always let in.
    if (!ctx().peers.get_refused_times(key, times)) {
        return true;
    }
    // Each refused attempt raises the count by one until it reaches max_refused_times. Example:
    // refuse_over_allowance stores 0 and max is 3; attempts then see 0, 1 and 2 and are refused,
    // and the fourth sees 3 and passes. The entry stays, so later attempts pass too until it is
    // reset to 0.
    if (times < ctx().settings.max_refused_times) {
        LOG4CPLUS_DEBUG(logger(), "!! peer '" << peer_address() << "' refused times is " << times
                                              << ", not allow it to connect now.");
        ctx().peers.put_refused_times(key, static_cast<uint16_t>(times + 1));
        p.m_error.m_code = P2PSessionError::kRefused;
        return false;
    }
    LOG4CPLUS_INFO(logger(), "peer '" << peer_address() << "' refused times is " << times
                                      << ", now allow it to connect.");
    return true;
}

bool P2PCommandHandler::check_file_session_limit(SeedFileInfo* seedfile) {
    P2PPeerState& p = peer();
    const int32_t max = ctx().settings.max_connections;
    const int32_t sessions = ctx().peers.session_count();
    const int32_t share = seedfile->m_connection_share;
    // Only once the server is nearly full (less than a fortieth of its connections left) does
    // a file get no more than its share, plus that fortieth.
    if (max >= 1 && share >= 1 && max - sessions < max / 40) {
        const int32_t n = seedfile->m_stat.session_count();
        if (n > share + max / 40) {
            LOG4CPLUS_INFO(logger(), "seedfile '" << seedfile->m_path << "' session num is " << n
                                                  << ",  and max allowed session num is " << share);
            p.m_error.m_code = P2PSessionError::kSessionLimit;
            return false;
        }
    }
    return true;
}

// Adds the session to the file's and the server's statistics and flags on the peer state which
// counters were raised and for which kind of session.
void P2PCommandHandler::count_new_session(SeedFileInfo* seedfile, bool p2p40) {
    P2PPeerState& p = peer();
    const uint64_t now = now_ms();
    bool returning = false;
    uint64_t first_seen = 0;
    // Only an address not already listed has its time stored, so the stored time stays the first
    // sighting; the peer counts as returning only within five minutes of it. The `now >=
    // first_seen` test keeps the unsigned subtraction from wrapping.
    if (ctx().peers.get_recent_peer(p.m_remote_addr, first_seen)) {
        returning = now >= first_seen && now - first_seen < kRecentPeerMs;
    } else {
        ctx().peers.put_recent_peer(p.m_remote_addr, now);
    }
    seedfile->m_stat.add_session(p2p40, p.m_remote_addr, returning, now);
    ctx().upload_stat.add_session(seedfile->m_is_part_file);
    // These flags record on the peer state that the session was counted and for which family and
    // file kind, and keep later handshakes or GETs from counting it again.
    p.m_session_counted = 1;
    p.m_counted_p2p40 = p2p40 ? 1 : 0;
    p.m_counted_part_file = seedfile->m_is_part_file ? 1 : 0;
}

void P2PCommandHandler::ask_max_upload_bytes(SeedFileInfo* seedfile, bool old_client) {
    P2PCommandSession& s = m_session;
    P2PPeerState& p = s.peer();
    const uint64_t bytes =
        ctx().policy.calc_max_upload_bytes(p.m_is_nated == 1, old_client, seedfile);
    s.allowance().set_max_upload_bytes(bytes);
    LOG4CPLUS_INFO(logger(),
                   "peer '" << peer_address() << "' max uploaded allowed bytes is " << bytes);
}

// Sends a reply and marks the session to close after it; a fully sent reply (1) becomes -1 so the
// caller ends the session, while 0 or an error passes through with the close flag still set.
int P2PCommandHandler::answer_closing(P2PCommand& response) {
    m_session.peer().m_close_after_send = 1;
    const int r = m_session.send_response(response);
    return r == 1 ? -1 : r;
}

int P2PCommandHandler::handle_handshake_cmd(P2PCommandHandShake* cmd) {
    P2PCommandSession& s = m_session;
    P2PPeerState& p = s.peer();
    P2PCommandHandShakeResp resp;
    // The reply's version is derived from the handshake's own version; its sequence is 0.
    resp.set_header(response_version(cmd->version()), 0);
    resp.m_peerid = ctx().peer_ids.get(0, 0);
    resp.m_product_version = ctx().settings.product_version();
    // A handshake from the other protocol family is answered as unavailable and the session
    // closed.
    if (!check_protocol_family(cmd)) {
        resp.m_result = P2PCommandHandShakeResp::kUnavailable;
        return answer_closing(resp);
    }
    const uint32_t client_version = cmd->client_version();
    LOG4CPLUS_INFO(logger(), "client version is : " << client_version);
    // An unaccepted client version gets an "unknown" NEGLIGIBLE instead of a handshake answer, and
    // the session is not marked to close here.
    if (!ctx().settings.check_client_version(client_version)) {
        return s.send_response(*P2PCommandNegligible::unknown(s.is_tmp_protocol()));
    }
    p.m_client_version = client_version;
    p.m_peer_id = cmd->m_peerid;
    // The peer counts as behind NAT when its reported internal address differs from the socket's
    // remote address; an internal address inet_addr cannot parse also differs, so it counts as NAT
    // too.
    p.m_is_nated = inet_addr(cmd->m_internal_ip.c_str()) != p.m_remote_addr ? 1 : 0;
    LOG4CPLUS_DEBUG(logger(), "peer '" << peer_address() << "' is_nated=" << int(p.m_is_nated));

    SeedFileList& list = catalogue();
    const int index = list.find_by_gcid(cmd->m_filesize, cmd->m_gcid);
    if (index < 0) {
        LOG4CPLUS_INFO(logger(), "Requested file (size=" << cmd->m_filesize << ") not available.");
        p.m_error.m_code = P2PSessionError::kFileNotFound;
        resp.m_result = P2PCommandHandShakeResp::kUnavailable;
        return answer_closing(resp);
    }
    SeedFileInfo* seedfile = list.at(index);
    if (seedfile == nullptr) {
        LOG4CPLUS_WARN(logger(), "!! can not find seed file context by file index " << index);
        p.m_error.m_code = P2PSessionError::kFileNotFound;
        return -1;
    }
    const int32_t previous_index = p.m_file_index;
    // Bound before the checks because the refusal key uses the file index; restored on refusal so
    // a failed repeat handshake leaves any earlier binding in place.
    p.m_file_index = index;
    if (!check_refused_peer() || !check_file_session_limit(seedfile)) {
        p.m_file_index = previous_index;
        return -1;
    }
    // A complete file that is neither in service nor on disk is logged to the missing-file record
    // and dropped from the catalogue, so later handshakes for it fail at lookup.
    if (!seedfile->m_is_part_file && !seedfile->m_in_service && !file_exists(seedfile->m_path)) {
        LOG4CPLUS_WARN(logger(), "seedfile '" << seedfile->m_path << "' is gone, removed.");
        const std::string& record = ctx().settings.missing_file_record;
        // The path is escaped before writing so it stays inside one line of the record; a record
        // that cannot be opened is reported with its errno, and the file is removed either way.
        if (const UniqueFd f = open_append_file(record)) {
            append_whole(f.get(), "[path=" + escape_line_field(seedfile->m_path) + "] [filesize=" +
                                      std::to_string(seedfile->m_file_size) + "]\n");
        } else {
            report_refused_write(record, errno);
        }
        list.remove_seedfile(index);
        p.m_file_index = previous_index;
        p.m_error.m_code = P2PSessionError::kFileNotFound;
        return -1;
    }
    const int file_fd = seedfile->open_file();
    LOG4CPLUS_INFO(logger(), "peer '" << peer_address() << "' requested file is "
                                      << seedfile->m_path << ", size=" << seedfile->m_file_size
                                      << ", file-fd=" << file_fd);
    // Size and id are kept so recheck_seedfile and send_deferred_request can find the file again
    // after the catalogue is re-scanned.
    p.m_requested_file_size = cmd->m_filesize;
    std::memcpy(p.m_requested_gcid, cmd->m_gcid, kIdSize);
    // Counted only on the session's first handshake, when it was not counted by a GET, and only
    // when the requested size equals the file's size.
    if (previous_index < 0 && !p.m_session_counted && cmd->m_filesize == seedfile->m_file_size) {
        count_new_session(seedfile, false);
    }

    // A part file gets no byte allowance or blocks here; it only has to be openable, since later
    // offers are its written bytes.
    if (seedfile->m_is_part_file) {
        if (file_fd < 0) {
            LOG4CPLUS_WARN(logger(), "the file " << seedfile->m_path << " can not be opened.");
            p.m_error.m_code = P2PSessionError::kFileNotFound;
            resp.m_result = P2PCommandHandShakeResp::kUnavailable;
            return answer_closing(resp);
        }
    } else {
        s.limiter().read_max_speed_allowed(*seedfile);
        // A repeated handshake keeps what the first one gave: choosing blocks again would
        // count them twice in the file's statistics.
        if (s.allowance().get_max_upload_bytes() == 0) {
            ask_max_upload_bytes(seedfile, false);
            s.allowance().allocate_initial_blocks(*seedfile, p.m_bytes_uploaded);
        }
    }

    resp.m_result = P2PCommandHandShakeResp::kAccepted;
    const int r = s.send_response(resp);
    // Once the answer is fully sent, the server's own INTERESTED follows at once and its send
    // result is returned.
    if (r == 1) {
        const int r2 = s.send_response(*server_interested(kServerInterestedVersion));
        if (r2 >= 0) {
            LOG4CPLUS_INFO(logger(), "successfully send 'INTERESTED' request to remote peer.");
        }
        return r2;
    }
    // While the answer is still going out, the INTERESTED is queued to follow it; an error is
    // returned unchanged with nothing queued.
    if (r == 0) {
        s.queue_response(server_interested(kQueuedInterestedVersion));
    }
    return r;
}

int P2PCommandHandler::send_interestedresp(SeedFileInfo* seedfile,
                                           const std::vector<ByteRange>& ranges, uint32_t version) {
    P2PCommandInterestedResp resp;
    resp.set_header(version, 0);
    uint64_t total = 0;
    // The reported ratio comes from the summed lengths. Example: two 256 KiB ranges of a 1 MiB
    // file give 50.
    for (const ByteRange& r : ranges) {
        resp.add_range(r.offset, r.length);
        total += r.length;
    }
    resp.m_down_ratio = ratio_of(total, seedfile->m_file_size);
    return m_session.send_response(resp);
}

int P2PCommandHandler::handle_interested_cmd(P2PCommandInterested* cmd) {
    P2PCommandSession& s = m_session;
    P2PPeerState& p = s.peer();
    if (!check_protocol_family(cmd)) {
        return -1;
    }
    // INTERESTED is only accepted after a handshake bound a file.
    if (p.m_file_index < 0) {
        LOG4CPLUS_WARN(logger(), "requested file index is "
                                     << p.m_file_index << ", no handshake before 'INTERESTED'.");
        p.m_error.m_code = P2PSessionError::kNoHandshake;
        return -1;
    }
    SeedFileInfo* seedfile = current_seedfile();
    if (seedfile == nullptr) {
        LOG4CPLUS_WARN(logger(), "unable to get seedfile info by file-index "
                                     << p.m_file_index << " when handle_interested_cmd() on fd "
                                     << p.m_fd);
        p.m_error.m_code = P2PSessionError::kNoSeedFile;
        return -1;
    }
    std::vector<ByteRange> ranges;
    // False means no block was ever offered, which the handshake should have done, so the session
    // ends.
    if (!s.allowance().offered_ranges(*seedfile, ranges)) {
        LOG4CPLUS_WARN(logger(),
                       "uploadable block count is 0 when handle 'INTERESTED' cmd, "
                       "maybe handshake failed or in illegal state.");
        p.m_error.m_code = P2PSessionError::kNoHandshake;
        return -1;
    }
    return send_interestedresp(seedfile, ranges, response_version(cmd->version()));
}

// Returns the session's file, re-finding it by the stored size and id when the bound index now
// holds another file, and rebinds the session to the new index; null records kFileGone.
SeedFileInfo* P2PCommandHandler::recheck_seedfile() {
    P2PPeerState& p = peer();
    SeedFileInfo* seedfile = current_seedfile();
    // A re-scan may have put another file of the same size at the session's index.
    if (seedfile != nullptr && seedfile->m_file_size == p.m_requested_file_size &&
        std::memcmp(seedfile->m_gcid.data(), p.m_requested_gcid, kIdSize) == 0) {
        return seedfile;
    }
    const int index = catalogue().find_by_gcid(p.m_requested_file_size, p.m_requested_gcid);
    seedfile = index < 0 ? nullptr : catalogue().at(index);
    if (seedfile == nullptr) {
        LOG4CPLUS_WARN(logger(), "!! requested file (filesize= "
                                     << p.m_requested_file_size
                                     << ") not available, maybe removed from seedfile list.");
        p.m_error.m_code = P2PSessionError::kFileGone;
        return nullptr;
    }
    LOG4CPLUS_INFO(logger(), "previous requested file index is " << p.m_file_index
                                                                 << ", current index is " << index);
    p.m_file_index = index;
    return seedfile;
}

int P2PCommandHandler::handle_interestedresp_cmd(P2PCommandInterestedResp* cmd) {
    P2PCommandSession& s = m_session;
    P2PPeerState& p = s.peer();
    if (p.m_file_index < 0) {
        LOG4CPLUS_WARN(logger(), "requested file index is "
                                     << p.m_file_index
                                     << ", no handshake before 'INTERESTEDRESP'.");
        p.m_error.m_code = P2PSessionError::kNoHandshake;
        return -1;
    }
    SeedFileInfo* seedfile = recheck_seedfile();
    if (seedfile == nullptr) {
        return -1;
    }
    // The peer's reported ratio is only compared with one worked out from its byte count; a gap
    // over one point is logged, and the reported value is still the one stored.
    const int calculated = ratio_of(cmd->m_total_bytes, seedfile->m_file_size);
    const int diff = calculated - int(cmd->m_down_ratio);
    if (diff < -1 || diff > 1) {
        LOG4CPLUS_WARN(logger(), "calculated down ratio is "
                                     << calculated << ", but reported down ratio is "
                                     << int(cmd->m_down_ratio)
                                     << " for filesize=" << seedfile->m_file_size);
    }
    p.m_down_ratio = cmd->m_down_ratio;
    // A peer that reports 100% or more needs nothing more and gets a "not interested" NEGLIGIBLE.
    if (cmd->m_down_ratio >= 100) {
        return s.send_response(*P2PCommandNegligible::not_interested(s.is_tmp_protocol()));
    }
    const uint64_t now = now_ms();
    // The first report only sets a baseline; a clock of 0 is stored as 1 because 0 marks that no
    // report came yet.
    if (p.m_last_report_time == 0) {
        p.m_last_report_time = now == 0 ? 1 : now;
        p.m_last_report_bytes = cmd->m_total_bytes;
        LOG4CPLUS_DEBUG(logger(),
                        "it's first time to receive INTERESTEDRESP cmd from remote peer, "
                        "down-bytes="
                            << cmd->m_total_bytes);
        return 1;
    }
    // Time or byte counts that went backwards count as zero rather than wrapping the unsigned
    // subtraction.
    const uint64_t dt = now > p.m_last_report_time ? now - p.m_last_report_time : 0;
    const uint64_t db =
        cmd->m_total_bytes > p.m_last_report_bytes ? cmd->m_total_bytes - p.m_last_report_bytes : 0;
    p.m_report_time_total += static_cast<int32_t>(std::min<uint64_t>(dt, INT32_MAX));
    p.m_report_bytes_total += db;
    if (dt > 0) {
        // Speeds are bytes per millisecond. Example: 500000 more bytes over 2000 ms gives 250;
        // more bytes with no time passed give a fixed 100.
        p.m_last_down_speed = static_cast<int32_t>(std::min<uint64_t>(db / dt, INT32_MAX));
    } else {
        p.m_last_down_speed = db > 0 ? 100 : 0;
    }
    // The average is all bytes reported over all time reported since the baseline, not a mean of
    // the single speeds.
    p.m_avg_down_speed =
        p.m_report_time_total > 0
            ? static_cast<int32_t>(std::min<uint64_t>(
                  p.m_report_bytes_total / uint64_t(p.m_report_time_total), INT32_MAX))
            : p.m_last_down_speed;
    p.m_last_report_time = now;
    p.m_last_report_bytes = cmd->m_total_bytes;
    LOG4CPLUS_DEBUG(logger(), "after handle INTERESTEDRESP from "
                                  << peer_address() << ",  cur_time_delta=" << dt
                                  << ", down_bytes_delta=" << db
                                  << ", last_down_speed=" << p.m_last_down_speed
                                  << ", total_down_speed=" << p.m_avg_down_speed);

    const UploadSettings& settings = ctx().settings;
    // The slow-peer rule needs more than peer_cut_min_time_sec of reports before it judges.
    if (settings.only_upload_slow_peers &&
        int64_t(p.m_report_time_total) > int64_t(settings.peer_cut_min_time_sec) * 1000) {
        const uint64_t age = now > p.m_creation_time ? now - p.m_creation_time : 0;
        // The server's upload rate to this peer, in bytes per millisecond since the session was
        // created.
        const int64_t rate = age > 0 ? int64_t(p.m_bytes_uploaded / age) : 0;
        // A peer that downloads slower than 10240 but faster than the server uploads to it, by
        // more than slow_peers_speed_diff_kb, is cut with an "unknown" NEGLIGIBLE. Example:
        // average 800, rate 100 and difference 500 gives a gap of 700, so the peer is cut.
        if (p.m_avg_down_speed > 0 && p.m_avg_down_speed < kSlowPeerDownSpeed &&
            p.m_avg_down_speed > rate &&
            p.m_avg_down_speed - rate > settings.slow_peers_speed_diff_kb) {
            ctx().upload_stat.count_cut_peer();
            return s.send_response(*P2PCommandNegligible::unknown(s.is_tmp_protocol()));
        }
    }
    return 1;
}

int P2PCommandHandler::handle_request_cmd(P2PCommandRequest* cmd) {
    P2PCommandSession& s = m_session;
    P2PPeerState& p = s.peer();
    if (!check_protocol_family(cmd)) {
        return -1;
    }
    if (p.m_file_index < 0) {
        LOG4CPLUS_WARN(logger(), "requested file index is " << p.m_file_index
                                                            << ", no handshake before 'REQUEST'.");
        p.m_error.m_code = P2PSessionError::kNoHandshake;
        return -1;
    }
    SeedFileInfo* seedfile = recheck_seedfile();
    if (seedfile == nullptr) {
        return -1;
    }
    // The file is touched before any check, so even a rejected REQUEST marks it.
    seedfile->touch();
    const uint64_t size = seedfile->m_file_size;
    // The send path carries the length in 32 bits; a longer range could only be truncated.
    if (cmd->m_file_pos >= size || cmd->m_file_len > size - cmd->m_file_pos ||
        cmd->m_file_len > UINT32_MAX) {
        LOG4CPLUS_WARN(logger(), "!! invalid 'REQUEST' param: m_file_pos="
                                     << cmd->m_file_pos << ", m_file_len=" << cmd->m_file_len
                                     << ", but target filesize is " << size);
        p.m_error.m_code = P2PSessionError::kFileGone;
        return -1;
    }
    // When enabled, the requested range must lie in blocks already offered to this peer.
    if (ctx().settings.check_p2p50_block_range &&
        !s.allowance().allows_range(*seedfile, cmd->m_file_pos, cmd->m_file_len)) {
        p.m_error.m_code = P2PSessionError::kFileGone;
        return -1;
    }
    // A peer past its allowance is refused and listed so that its next handshakes are refused too.
    if (s.allowance().is_exceeded(p.m_bytes_uploaded)) {
        return refuse_over_allowance(false);
    }
    // Only requests of at least 1024 bytes are held back by the speed limiter; a postponed request
    // gets no reply now and returns 1 so the session stays open.
    if (cmd->m_file_len >= kMinSpeedCheckedLength && s.limiter().postpone_over_speed(seedfile)) {
        p.m_postpone = 1;
        return 1;
    }
    const int file_fd = seedfile->open_file();
    if (file_fd < 0) {
        p.m_error.m_code = P2PSessionError::kFileNotFound;
        return -1;
    }
    const SendFilePart part{file_fd, cmd->m_file_pos, cmd->m_file_len};
    // A file in service is sent at once; the session sends the part and answers the REQUEST.
    if (seedfile->m_in_service) {
        return s.send_file_part(*cmd, part, seedfile->m_file_size);
    }
    // The file is being put back into service; serve the request when it is.
    p.m_stored_request.reset(new P2PCommandRequest(*cmd));
    p.m_deferred_request = 1;
    // The wait is the read timeout or 5 ms per KiB of file, whichever is larger, capped to int32.
    // Example: a 100 MiB file gives 102400 KiB times 5, so 512000 ms.
    p.m_timeout = static_cast<int32_t>(std::min<uint64_t>(
        std::max<uint64_t>(ctx().settings.read_timeout_ms, size / 1024 * 5), INT32_MAX));
    LOG4CPLUS_INFO(logger(), "timeout = " << p.m_timeout);
    return 1;
}

// Ends the session of a peer that took more than its allowance and stores a refusal count of 0 for
// its address and file, so check_refused_peer refuses it max_refused_times more times.
// Older-family peers are logged at info level, others at warning.
int P2PCommandHandler::refuse_over_allowance(bool p2p40) {
    P2PPeerState& p = peer();
    const std::string text = "peer '" + peer_address() + "' exceed upload limit after " +
                             std::to_string(p.m_bytes_uploaded) + " uploaded.";
    if (p2p40) {
        LOG4CPLUS_INFO(logger(), text);
    } else {
        LOG4CPLUS_WARN(logger(), text);
    }
    ctx().peers.put_refused_times(refused_peer_key(p.m_remote_addr, p.m_file_index), 0);
    p.m_error.m_code = P2PSessionError::kRefused;
    return -1;
}

// Serves one GET of the older family: binds the file by size and content id, counts the session
// once, settles NAT type and allowance, then sends the part or postpones it.
int P2PCommandHandler::handle_get_cmd(P2PCommandGet* cmd) {
    P2PCommandSession& s = m_session;
    P2PPeerState& p = s.peer();
    if (!check_protocol_family(cmd)) {
        return -1;
    }
    P2PCommandGetResp resp;
    // The reply echoes the GET's version and sequence.
    resp.set_header(cmd->version(), cmd->sequence());
    // When client versions are restricted, GET is not served: an empty GETRESP is sent and the
    // session closed.
    if (!ctx().settings.client_version_unrestricted()) {
        return answer_closing(resp);
    }
    p.m_peer_id = "*";
    SeedFileList& list = catalogue();
    const int index = list.find_by_cid(cmd->m_filesize, cmd->m_cid);
    if (index < 0) {
        LOG4CPLUS_INFO(logger(), "Requested file(size=" << cmd->m_filesize << ") not available.");
        p.m_error.m_code = P2PSessionError::kFileNotFound;
        return answer_closing(resp);
    }
    // A GET for another file than the bound one is only logged; the session is rebound below.
    if (p.m_file_index >= 0 && index != p.m_file_index) {
        LOG4CPLUS_WARN(logger(), "'GET' requested file index now is "
                                     << index << ", but previous index is " << p.m_file_index);
    }
    SeedFileInfo* seedfile = list.at(index);
    if (seedfile == nullptr) {
        LOG4CPLUS_WARN(logger(), "!! can not find seed file context by file index " << index);
        p.m_error.m_code = P2PSessionError::kFileNotFound;
        return -1;
    }
    if (!seedfile->m_in_service) {
        LOG4CPLUS_WARN(logger(), "handle_get_cmd get the file is not localfile ");
        p.m_error.m_code = P2PSessionError::kFileNotFound;
        return -1;
    }
    seedfile->touch();
    const int32_t previous_index = p.m_file_index;
    p.m_file_index = index;
    // Refusal and session-limit checks run only while the session is uncounted, and only when the
    // size matches; they then count it as an older-family session.
    if (!p.m_session_counted && cmd->m_filesize == seedfile->m_file_size) {
        if (!check_refused_peer() || !check_file_session_limit(seedfile)) {
            p.m_file_index = previous_index;
            return -1;
        }
        count_new_session(seedfile, true);
    }
    s.limiter().read_max_speed_allowed(*seedfile);
    p.m_requested_file_size = cmd->m_filesize;

    // -1 means the NAT type is not known yet; it is taken from the NAT-type list, or the GET is
    // postponed until a NAT probe answers.
    if (p.m_is_nated == -1) {
        uint8_t nated = 0;
        if (!ctx().peers.get_nat_type(p.m_remote_addr, nated)) {
            LOG4CPLUS_INFO(logger(), "peer '" << peer_address()
                                              << "' NAT type unknown, so we should wait NAT "
                                                 "type check result.");
            p.m_need_nat_probe = 1;
            p.m_postpone = 1;
            return 1;
        }
        LOG4CPLUS_INFO(logger(), "peer '" << peer_address() << "' NAT type is " << int(nated)
                                          << " from nat-type LRU list.");
        p.m_is_nated = static_cast<int8_t>(nated);
    }
    // The allowance is asked for only once; a maximum of 0 means it is not set yet, so it is
    // checked only once set.
    if (s.allowance().get_max_upload_bytes() > 0) {
        if (s.allowance().is_exceeded(p.m_bytes_uploaded)) {
            return refuse_over_allowance(true);
        }
    } else {
        ask_max_upload_bytes(seedfile, true);
    }
    // Same speed rule as REQUEST, except that each postponed GET is also counted as a sleep.
    if (cmd->m_request_file_len >= kMinSpeedCheckedLength &&
        s.limiter().postpone_over_speed(seedfile)) {
        p.m_postpone = 1;
        s.limiter().count_sleep();
        return 1;
    }
    const int file_fd = seedfile->open_file();
    if (file_fd < 0) {
        p.m_error.m_code = P2PSessionError::kFileNotFound;
        return -1;
    }
    // The pool sends at most 64 KiB for one GET and announces exactly what it sends.
    return s.send_file_part(
        *cmd,
        SendFilePart{file_fd, cmd->m_request_file_pos,
                     std::min<uint64_t>(cmd->m_request_file_len, SendFileThreadPool::kMaxGetData)},
        seedfile->m_file_size);
}

// CANCEL only checks the family and acknowledges; nothing queued is withdrawn here.
int P2PCommandHandler::handle_cancel_cmd(P2PCommand* cmd) {
    if (!check_protocol_family(cmd)) {
        return -1;
    }
    P2PCommandCancelResp resp;
    resp.set_header(response_version(cmd->version()), 0);
    return m_session.send_response(resp);
}

int P2PCommandHandler::send_pending_interestedresp(int blocks) {
    P2PCommandSession& s = m_session;
    P2PPeerState& p = s.peer();
    // With nothing pending there is nothing to offer, and 1 is returned with no reply sent.
    if (!s.allowance().has_pending_blocks()) {
        return 1;
    }
    LOG4CPLUS_DEBUG(logger(), "send pending INTERESTEDRESP, will add "
                                  << blocks << " blocks to the uploadable list.");
    SeedFileInfo* seedfile = current_seedfile();
    if (seedfile == nullptr) {
        p.m_error.m_code = P2PSessionError::kNoSeedFile;
        return -1;
    }
    std::vector<ByteRange> ranges;
    // A negative count is treated as 0, which still re-offers every block offered so far.
    if (!s.allowance().offer_pending_blocks(*seedfile, static_cast<size_t>(std::max(blocks, 0)),
                                            ranges)) {
        p.m_error.m_code = P2PSessionError::kNoSeedFile;
        return -1;
    }
    return send_interestedresp(seedfile, ranges, kOfferVersion);
}

// For an idle newer-family session that showed interest and is under its allowance, sends one more
// offer; any other case, or nothing left to offer, returns -1.
int P2PCommandHandler::on_idle_timeout() {
    P2PCommandSession& s = m_session;
    P2PPeerState& p = s.peer();
    SeedFileInfo* seedfile = current_seedfile();
    if (!is_p2p50_version(uint32_t(p.m_protocol_ver)) || p.m_file_index < 0 || !p.m_interested ||
        !s.allowance().has_room(p.m_bytes_uploaded) || seedfile == nullptr) {
        return -1;
    }
    std::vector<ByteRange> ranges;
    // A part file is offered its bytes written so far, which may have grown since the last offer.
    if (seedfile->m_is_part_file) {
        P2PBlockAllowance::part_file_ranges(*seedfile, ranges);
        return send_interestedresp(seedfile, ranges, kOfferVersion);
    }
    // A file without an upload window offers blocks: none when the peer was offered every block,
    // else a refill of pending blocks.
    if (seedfile->m_window_length == 0) {
        if (s.allowance().has_every_block(*seedfile)) {
            return -1;
        }
        LOG4CPLUS_INFO(logger(), "try to send 'INTERESTEDRESP' to remote peer '"
                                     << peer_address() << "' when fd " << p.m_fd << " timout.");
        if (!s.allowance().refill_pending_blocks(*seedfile, p.m_bytes_uploaded)) {
            return -1;
        }
        // Two more blocks while fewer than nine are pending, three otherwise.
        return send_pending_interestedresp(s.allowance().pending_block_count() < 9 ? 2 : 3);
    }
    ByteRange range;
    // A file with an upload window offers one stretch: the window again, or the whole file once
    // the window was offered.
    if (!s.allowance().next_window_offer(*seedfile, range)) {
        return -1;
    }
    LOG4CPLUS_INFO(logger(), "send INTERESTEDRESP when remote peer timeout, range: "
                                 << range.offset << ", " << range.length);
    ranges.push_back(range);
    return send_interestedresp(seedfile, ranges, kOfferVersion);
}

// Sends the REQUEST stored while its file was out of service; the flag is cleared first, so every
// failure below ends the deferral instead of retrying it.
int P2PCommandHandler::send_deferred_request() {
    P2PCommandSession& s = m_session;
    P2PPeerState& p = s.peer();
    p.m_deferred_request = 0;
    // The file is looked up again by size and id because the catalogue may have changed while the
    // request waited.
    const int index = catalogue().find_by_gcid(p.m_requested_file_size, p.m_requested_gcid);
    SeedFileInfo* seedfile = index < 0 ? nullptr : catalogue().at(index);
    if (seedfile == nullptr) {
        LOG4CPLUS_WARN(logger(), "seed_file is NULL!");
        return -1;
    }
    if (!seedfile->m_in_service) {
        LOG4CPLUS_WARN(logger(), "file gcid = " << seedfile->gcid_hex() << "is not local file!");
        return -1;
    }
    if (!p.m_stored_request) {
        LOG4CPLUS_WARN(logger(), "request_cmd is NULL!");
        return -1;
    }
    // The session is rebound to the found index and its deferral timeout cleared before sending.
    p.m_file_index = index;
    p.m_timeout = 0;
    const int fd = seedfile->open_file();
    if (fd < 0) {
        p.m_error.m_code = P2PSessionError::kFileNotFound;
        return -1;
    }
    const int r = s.send_deferred_part(*p.m_stored_request, fd, seedfile->m_file_size);
    // The stored copy is released after the send whatever the result.
    p.m_stored_request.reset();
    return r;
}

}  // namespace tarn
