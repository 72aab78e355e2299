#pragma once
// One accepted peer connection on the upload port: receives the peer's commands, checks them
// against the catalogue and the upload policy, answers them and hands file data to the
// send-file pool. Main thread only; a send-file worker writes to the socket only while
// m_wait_sendfile_ret is set.
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/AvgSpeedStat.h"
#include "distserver/catalogue/SeedFileInfo.h"
#include "distserver/event/PipeRecords.h"
#include "distserver/upload/PeerLists.h"
#include "p2pcommand/P2PCommandFactory.h"

namespace tarn {

class SeedFileList;
class UploadStatRecord;
struct UploadContext;
class P2PCommandHandShake;
class P2PCommandInterested;
class P2PCommandInterestedResp;
class P2PCommandRequest;
class P2PCommandGet;

// What a session remembers about peers beyond its own life. The session manager keeps these
// lists (NAT types, recently seen peers, refused peers) and the count of live sessions.
class P2PPeerLists {
public:
    virtual ~P2PPeerLists() = default;
    // Refused peers, keyed by refused_peer_key(address, file index).
    virtual bool get_refused_times(uint64_t key, uint16_t& times) = 0;
    virtual void put_refused_times(uint64_t key, uint16_t times) = 0;
    // Recently seen peers: address -> time (ms) first seen.
    virtual bool get_recent_peer(uint32_t address, uint64_t& first_seen_ms) = 0;
    virtual void put_recent_peer(uint32_t address, uint64_t first_seen_ms) = 0;
    // NAT types: address -> 1 behind NAT, 0 not.
    virtual bool get_nat_type(uint32_t address, uint8_t& nated) = 0;
    // Sessions alive now, this one included.
    virtual int32_t session_count() = 0;
};

class P2PSession {
public:
    // Error codes kept for the session log.
    enum ErrorCode : int32_t {
        kErrNone = 0,
        kErrIdle = -1,
        kErrSocket = -3,
        kErrDecode = -4,
        kErrSessionLimit = -5,
        kErrFileNotFound = -10,
        kErrRefused = -20,
        kErrFamily = -30,
        kErrNoHandshake = -40,
        kErrNoSeedFile = -50,
        kErrFileGone = -60,
    };
    // States of a received command.
    enum CmdState : int { kCmdNew = 0, kCmdSuspended = 1, kCmdFinished = 2 };

    // `context` outlives the session.
    P2PSession(int fd, uint32_t remote_address, const UploadContext& context);
    ~P2PSession();
    P2PSession(const P2PSession&) = delete;
    P2PSession& operator=(const P2PSession&) = delete;

    // ---- driven by the event handler -------------------------------------------------------
    // Reads and queues every complete command available now: -1 close, 0 wait for more.
    int recv_all(int fd);
    // -1 close, 0 suspended (response bytes pending or waiting for the pool), >= 1 handled
    // count, or 1 when there was nothing to do.
    int handle_requests();
    // -1 close, 0 more to write, >= 1 done (result of handle_requests).
    int on_fd_writable();
    // Read time-out: -1 close, 0 wait for writable, 1 keep reading.
    int on_timeout();
    // The pool's record for this session's socket: -1 close, 0 wait, >= 1 go on reading.
    int on_sendfile_result(const SendFileResult& result);
    // Gives the file back its session count and totals; the session manager calls it once,
    // when the session is removed.
    void update_seedfile_stat();

    // ---- read by the event handler, the session manager and the session log ---------------
    int get_socket() const { return m_fd; }
    uint32_t get_remote_addr() const { return m_remote_addr; }  // network byte order
    std::string get_remote_addr_string() const;
    int8_t get_nated() const { return m_is_nated; }
    // Records the peer's NAT type and withdraws the request for a probe.
    void set_nated(int8_t nated);
    bool need_nat_probe() const { return m_need_nat_probe != 0; }
    int16_t get_protocol_version() const { return m_protocol_ver; }
    const std::string& get_peer_id() const { return m_peer_id; }
    uint64_t get_creation_time() const { return m_creation_time; }  // ms
    int32_t get_duration() const { return m_duration; }             // ms
    void set_duration(int32_t ms) { m_duration = ms; }
    int32_t get_file_index() const { return m_file_index; }
    bool is_tmp_protocol() const { return m_tmp_protocol != 0; }
    uint64_t get_bytes_uploaded() const { return m_bytes_uploaded; }
    int32_t get_error_code() const { return m_error_code; }
    void set_error_code(int32_t code) { m_error_code = code; }
    int32_t get_socket_errno() const { return m_socket_errno; }
    uint32_t get_client_version() const { return m_client_version; }
    uint64_t get_requested_file_size() const { return m_requested_file_size; }
    // KiB/s over the last `slots` seconds; now_ms 0 means the application's clock.
    uint32_t get_upload_speed(uint32_t slots, uint64_t now_ms = 0) const;
    int32_t get_last_down_speed() const { return m_last_down_speed; }
    int32_t get_avg_down_speed() const { return m_avg_down_speed; }
    uint8_t get_down_ratio() const { return m_down_ratio; }
    bool has_received_cmds() const { return !m_recv_cmds.empty(); }
    size_t received_cmd_count() const { return m_recv_cmds.size(); }
    bool is_waiting_sendfile_ret() const { return m_wait_sendfile_ret != 0; }
    bool is_over_limit() const { return m_over_limit != 0; }
    // The session's own read time-out (ms) for requests of files out of service; 0 = none.
    int32_t get_timeout() const { return m_timeout; }
    bool is_interested() const { return m_interested != 0; }
    uint64_t get_max_upload_bytes() const { return m_max_upload_bytes; }

    // ---- sending (also used by the handlers) ----------------------------------------------
    // -1 failure, 0 in progress, 1 done. `request` and `seedfile` may be null.
    int send_response(const P2PCommand* request, P2PCommand* response, SeedFileInfo* seedfile);
    int send_response_remainder();
    int send_queued_responses();
    // True when the peer must wait before its next request; `speed` gets the session's
    // measured speed when that decided it.
    bool check_speed_over_max(uint32_t& speed, SeedFileInfo* seedfile);
    void on_data_sent(uint64_t offset, uint64_t count);

private:
    struct RecvCmd {
        P2PCommandPtr cmd;
        int state = kCmdNew;
    };

    SeedFileList& catalogue() const;
    uint64_t now_ms() const;
    SeedFileInfo* current_seedfile() const;

    // Receive state machine.
    int recv_current_cmd(int fd);
    int recv_tmp_protocol_cmd(int fd);
    int recv_bytes(int fd, uint8_t* buf, int32_t want, int32_t& have, const char* stage);
    int check_body_length(int64_t length);
    void reset_recv_state();
    bool filter_cmd(P2PCommandPtr& cmd);

    // Handlers.
    int dispatch_cmd(P2PCommand* cmd);
    bool check_protocol_family(const P2PCommand* cmd);
    int handle_handshake_cmd(P2PCommandHandShake* cmd);
    int handle_interested_cmd(P2PCommandInterested* cmd);
    int handle_interestedresp_cmd(P2PCommandInterestedResp* cmd);
    int handle_request_cmd(P2PCommandRequest* cmd);
    int handle_get_cmd(P2PCommandGet* cmd);
    int handle_cancel_cmd(P2PCommand* cmd);
    // Looks the handshaken file up again when its record went or changed; null when gone.
    SeedFileInfo* recheck_seedfile();
    bool check_refused_peer();
    bool check_file_session_limit(SeedFileInfo* seedfile);
    void count_new_session(SeedFileInfo* seedfile, bool p2p40);
    void read_max_speed_allowed(SeedFileInfo* seedfile);
    uint64_t ask_max_upload_bytes(SeedFileInfo* seedfile, bool old_client);
    void allocate_initial_blocks(SeedFileInfo* seedfile);
    size_t move_pending_blocks(size_t k);
    int refuse_over_allowance(bool p2p40);
    // True when the peer is over its speed cap; the command is then left for a later pass.
    bool postpone_over_speed(SeedFileInfo* seedfile);
    // Sends a refusal and closes once it is out: -1 at once, or the send result.
    int answer_closing(P2PCommand* response);
    int send_interestedresp(SeedFileInfo* seedfile, const std::vector<ByteRange>& ranges,
                            uint32_t version);
    int send_pending_interestedresp(int blocks);
    int reoffer_upload_window(SeedFileInfo* seedfile);
    int send_deferred_request();
    void part_file_ranges(SeedFileInfo* seedfile, std::vector<ByteRange>& ranges) const;
    UploadStatRecord& upload_stat() const;

    // Sending.
    bool grow_response_buffer(uint32_t needed);
    int send_envelope();
    void clear_response_state();
    // 0 accepted, -1 refused, -2 already waiting.
    int add_sendfile_request(const P2PCommand* request, SeedFileInfo* seedfile,
                             uint32_t envelope_sent, uint64_t data_sent);
    int resume_suspended_transfer();
    void mark_front_finished();
    bool front_suspended_is_transfer() const;

    const UploadContext& m_ctx;

    int m_fd;
    uint32_t m_remote_addr;  // network byte order
    int8_t m_is_nated = -1;  // -1 unknown, 1 behind NAT, 0 not
    int16_t m_protocol_ver = -1;
    std::string m_peer_id;
    uint64_t m_creation_time = 0;  // ms
    int32_t m_duration = 0;        // ms, filled when the session ends
    int32_t m_file_index = -1;
    uint8_t m_tmp_protocol = 0;

    // Receive state: the 8- or 12-byte header at the front of m_header; the tmp protocol
    // header is received into m_tmp_header.
    uint8_t m_header[21] = {};
    uint8_t m_tmp_header[21] = {};
    int16_t m_header_len = -1;
    int16_t m_header_recved = 0;
    std::vector<uint8_t> m_body;
    int32_t m_body_len = -1;
    int32_t m_body_recved = 0;

    std::list<RecvCmd> m_recv_cmds;
    std::list<std::unique_ptr<P2PCommand>> m_queued_resps;

    uint64_t m_bytes_uploaded = 0;
    uint64_t m_first_upload_time = 0;  // ms of the first data sent, 0 before
    uint8_t m_session_counted = 0;     // the file and the totals count this session
    uint8_t m_counted_p2p40 = 0;
    uint8_t m_counted_part_file = 0;
    int32_t m_error_code = kErrNone;
    int32_t m_socket_errno = 0;
    uint32_t m_client_version = 0;
    uint64_t m_requested_file_size = 0;
    uint8_t m_requested_gcid[kIdSize] = {};
    AvgSpeedStat m_upload_speed;  // second slots

    // The peer's download progress from its INTERESTEDRESP reports.
    int32_t m_last_down_speed = 0;
    int32_t m_avg_down_speed = 0;
    uint8_t m_down_ratio = 0;
    uint64_t m_last_report_time = 0;  // ms, 0 before the first report
    uint64_t m_last_report_bytes = 0;
    int32_t m_report_time_total = 0;  // ms
    uint64_t m_report_bytes_total = 0;
    uint32_t m_interested_ver = 51;  // version of the peer's INTERESTED, for later answers

    uint8_t m_need_nat_probe = 0;
    int16_t m_max_speed_allowed = -1;  // KiB/s; < 1 no per-peer cap; -1 not yet read
    int16_t m_max_speed_allowed_copy = -1;
    uint8_t m_deferred_interested = 0;  // INTERESTED of a file out of service, to answer later
    uint8_t m_deferred_request = 0;     // REQUEST of a file out of service, to serve later
    uint8_t m_close_after_send = 0;
    uint8_t m_postpone = 0;
    uint8_t m_over_limit = 0;
    uint8_t m_wait_sendfile_ret = 0;
    int32_t m_timeout = 0;  // ms, 0 none

    std::vector<uint8_t> m_resp_buf;  // grows, never shrinks
    uint32_t m_resp_len = 0;
    uint32_t m_resp_sent = 0;
    SendFilePart m_file_part;
    uint64_t m_file_part_sent = 0;
    // Envelope bytes of the packet the pool was writing when it last stopped.
    uint32_t m_sendfile_envelope_sent = 0;

    uint8_t m_interested = 1;
    uint64_t m_max_upload_bytes = 0;  // 0 not set
    BlockSet m_uploadable_blocks;
    std::vector<uint16_t> m_pending_blocks;
    ByteRange m_offered_range;
    int32_t m_sleep_count = 0;

    P2PCommandPtr m_stored_request;
    uint32_t m_stored_request_ver = 0;
};

}  // namespace tarn
