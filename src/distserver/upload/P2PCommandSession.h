#pragma once
// The session as its command handler sees it: what the session knows about its peer and the
// file it asked for (P2PPeerState, which the handler keeps up to date), the block allowance and
// speed limiter it decides with, and the ways out to the peer (a response, or a part of the
// file handed to the send-file pool). P2PSession is the one implementation in the server;
// tests drive the handler through a session of their own. Main thread only.
#include <cstdint>
#include <memory>
#include <string>

#include "distserver/catalogue/SeedFileInfo.h"
#include "distserver/upload/P2PSessionError.h"
#include "p2pcommand/P2PCommand.h"
#include "p2pcommand/P2PCommandFactory.h"

namespace tarn {

class P2PBlockAllowance;
class P2PSpeedLimiter;
struct UploadContext;

struct P2PPeerState {
    int m_fd = -1;
    uint32_t m_remote_addr = 0;  // network byte order
    int8_t m_is_nated = -1;      // -1 unknown, 1 behind NAT, 0 not
    int16_t m_protocol_ver = -1;
    std::string m_peer_id;
    uint64_t m_creation_time = 0;  // ms
    int32_t m_file_index = -1;
    P2PSessionError m_error;

    uint64_t m_bytes_uploaded = 0;
    uint8_t m_session_counted = 0;  // the file and the totals count this session
    uint8_t m_counted_p2p40 = 0;
    uint8_t m_counted_part_file = 0;
    uint32_t m_client_version = 0;
    uint64_t m_requested_file_size = 0;
    uint8_t m_requested_gcid[kIdSize] = {};

    // The peer's download progress from its INTERESTEDRESP reports.
    int32_t m_last_down_speed = 0;
    int32_t m_avg_down_speed = 0;
    uint8_t m_down_ratio = 0;
    uint64_t m_last_report_time = 0;  // ms, 0 before the first report
    uint64_t m_last_report_bytes = 0;
    int32_t m_report_time_total = 0;  // ms
    uint64_t m_report_bytes_total = 0;

    uint8_t m_need_nat_probe = 0;
    uint8_t m_deferred_request = 0;  // REQUEST of a file out of service, to serve later
    uint8_t m_close_after_send = 0;
    uint8_t m_postpone = 0;  // the command being handled stays queued for a later pass
    int32_t m_timeout = 0;   // ms, 0 none
    uint8_t m_interested = 1;
    P2PCommandPtr m_stored_request;  // the deferred REQUEST
};

class P2PCommandSession {
public:
    virtual ~P2PCommandSession() = default;

    virtual P2PPeerState& peer() = 0;
    virtual const UploadContext& context() const = 0;
    virtual P2PBlockAllowance& allowance() = 0;
    virtual P2PSpeedLimiter& limiter() = 0;
    // The peer speaks the temporary framing, whose negligible commands differ.
    virtual bool is_tmp_protocol() const = 0;

    // -1 failure, 0 in progress, 1 done.
    virtual int send_response(P2PCommand& response) = 0;
    // Goes out after the response being sent now.
    virtual void queue_response(std::unique_ptr<P2PCommand> response) = 0;
    // Hands `request` for `part` of a file of `file_size` bytes to the send-file pool: 0 handed
    // over (the session waits for its result), -1 failure.
    virtual int send_file_part(const P2PCommand& request, const SendFilePart& part,
                               uint64_t file_size) = 0;
    // The deferred request once its file is back in service, read through `file_handle`, for
    // the part chosen when it arrived: 0 handed over, -1 failure.
    virtual int send_deferred_part(const P2PCommand& request, int file_handle,
                                   uint64_t file_size) = 0;
};

}  // namespace tarn
