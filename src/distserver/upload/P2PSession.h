#pragma once
// One accepted peer connection on the upload port: receives the peer's commands, checks them
// against the catalogue and the upload policy, answers them and hands file data to the
// send-file pool. The event handler and the session manager talk to this class; its parts
// are the frame reader (bytes into commands), the command handler (what each command means),
// the block allowance (what the peer may download), the speed limiter (how fast) and the
// response sender (bytes out, directly or through the pool). Main thread only; a send-file
// worker writes to the socket only while the session waits for its result.
#include <cstdint>
#include <list>
#include <string>

#include "distserver/catalogue/SeedFileInfo.h"
#include "distserver/upload/P2PBlockAllowance.h"
#include "distserver/upload/P2PCommandHandler.h"
#include "distserver/upload/P2PCommandSession.h"
#include "distserver/upload/P2PFrameReader.h"
#include "distserver/upload/P2PPeerLists.h"
#include "distserver/upload/P2PResponseSender.h"
#include "distserver/upload/P2PSessionError.h"
#include "distserver/upload/P2PSpeedLimiter.h"
#include "distserver/upload/PeerLists.h"
#include "distserver/upload/SendFileResult.h"
#include "p2pcommand/P2PCommandFactory.h"

namespace tarn {

class SeedFileList;
struct UploadContext;

class P2PSession : public P2PCommandSession {
public:
    // States of a received command.
    enum CmdState : int { kCmdNew = 0, kCmdSuspended = 1, kCmdFinished = 2 };

    // `context` outlives the session.
    P2PSession(int fd, uint32_t remote_address, const UploadContext& context);
    ~P2PSession() override;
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
    // The session manager, when the session is removed and before its socket is closed: no
    // send-file worker writes to the socket for it any more.
    void release_socket() { m_sender.release_socket(); }

    // ---- read by the event handler, the session manager and the session log ---------------
    int get_socket() const { return m_peer.m_fd; }
    uint32_t get_remote_addr() const { return m_peer.m_remote_addr; }  // network byte order
    std::string get_remote_addr_string() const;
    int8_t get_nated() const { return m_peer.m_is_nated; }
    // Records the peer's NAT type and withdraws the request for a probe.
    void set_nated(int8_t nated);
    bool need_nat_probe() const { return m_peer.m_need_nat_probe != 0; }
    int16_t get_protocol_version() const { return m_peer.m_protocol_ver; }
    const std::string& get_peer_id() const { return m_peer.m_peer_id; }
    uint64_t get_creation_time() const { return m_peer.m_creation_time; }  // ms
    int32_t get_duration() const { return m_duration; }                    // ms
    void set_duration(int32_t ms) { m_duration = ms; }
    int32_t get_file_index() const { return m_peer.m_file_index; }
    uint64_t get_bytes_uploaded() const { return m_peer.m_bytes_uploaded; }
    // A P2PSessionError code.
    int32_t get_error_code() const { return m_peer.m_error.m_code; }
    void set_error_code(int32_t code) { m_peer.m_error.m_code = code; }
    int32_t get_socket_errno() const { return m_peer.m_error.m_socket_errno; }
    uint32_t get_client_version() const { return m_peer.m_client_version; }
    uint64_t get_requested_file_size() const { return m_peer.m_requested_file_size; }
    // KiB/s over the last `slots` seconds; now_ms 0 means the application's clock.
    uint32_t get_upload_speed(uint32_t slots, uint64_t now_ms = 0) const;
    int32_t get_last_down_speed() const { return m_peer.m_last_down_speed; }
    int32_t get_avg_down_speed() const { return m_peer.m_avg_down_speed; }
    uint8_t get_down_ratio() const { return m_peer.m_down_ratio; }
    bool has_received_cmds() const { return !m_recv_cmds.empty(); }
    // The read time-out `timeout_ms` cut to what is left of it for the command being received:
    // a command must be whole within the read time-out of its first byte. `timeout_ms` as it
    // is when no command is partly in, or while the session waits for something else; -1
    // when that time is up.
    int bounded_read_timeout(int timeout_ms) const;
    size_t received_cmd_count() const { return m_recv_cmds.size(); }
    bool is_waiting_sendfile_ret() const { return m_sender.is_waiting_sendfile_ret(); }
    bool is_over_limit() const { return m_limiter.is_over_limit(); }
    // Held back by its cap or the total limit: ms until that budget allows it; else 0.
    uint64_t budget_wait_ms() { return m_limiter.budget_wait_ms(); }
    // A transfer under way waits for the speed limits to grant it more (no worker has it);
    // the read time-out resumes it, after pace_wait_ms() (>= 1).
    bool is_paced() const { return m_paced && !m_sender.is_waiting_sendfile_ret(); }
    uint64_t pace_wait_ms() { return m_limiter.pace_wait_ms(); }
    // The session's own read time-out (ms) for requests of files out of service; 0 = none.
    int32_t get_timeout() const { return m_peer.m_timeout; }
    bool is_interested() const { return m_peer.m_interested != 0; }
    uint64_t get_max_upload_bytes() const { return m_allowance.get_max_upload_bytes(); }

    // ---- sending -------------------------------------------------------------------------
    int send_response(P2PCommand& response) override;
    int send_response_remainder();
    int send_queued_responses();
    // True when the peer must wait before its next request; `speed` gets the session's
    // measured speed when that decided it.
    bool check_speed_over_max(uint32_t& speed, SeedFileInfo* seedfile);
    // File data went out: the statistics of the session, its file and the server.
    void on_data_sent(uint64_t offset, uint64_t count);

    // ---- what the command handler works with ----------------------------------------------
    P2PPeerState& peer() override { return m_peer; }
    const UploadContext& context() const override { return m_ctx; }
    P2PBlockAllowance& allowance() override { return m_allowance; }
    P2PSpeedLimiter& limiter() override { return m_limiter; }
    bool is_tmp_protocol() const override { return m_reader.is_tmp_protocol(); }
    void queue_response(std::unique_ptr<P2PCommand> response) override;
    int send_file_part(const P2PCommand& request, const SendFilePart& part,
                       uint64_t file_size) override;
    int send_deferred_part(const P2PCommand& request, int file_handle, uint64_t file_size) override;

private:
    struct RecvCmd {
        P2PCommandPtr cmd;
        int state = kCmdNew;
    };

    SeedFileList& catalogue() const;
    uint64_t now_ms() const;
    SeedFileInfo* current_seedfile() const;
    // True when the command is dealt with on arrival and is not queued.
    bool filter_cmd(P2PCommandPtr& cmd);
    int resume_suspended_transfer();
    // Hands the current transfer to the pool, from its start or where it stopped (`resume`),
    // with what the speed limits grant now; with nothing granted it stays paced: 0 handed
    // over or paced, -1 refused, P2PResponseSender::kAlreadyWaiting.
    int hand_over(const P2PCommand& request, uint64_t file_size, bool resume);
    void mark_front_finished();
    bool front_suspended_is_transfer() const;

    const UploadContext& m_ctx;

    // Holds the error record the parts below share, so it is built before them.
    P2PPeerState m_peer;
    int32_t m_duration = 0;  // ms, filled when the session ends
    std::list<RecvCmd> m_recv_cmds;

    int64_t m_partial_cmd_since = -1;  // ms of the clock: first byte of an incomplete command
    bool m_paced = false;              // the transfer under way waits for its next grant

    // The parts, each built from the fields above it.
    P2PFrameReader m_reader;
    P2PResponseSender m_sender;
    P2PSpeedLimiter m_limiter;
    P2PBlockAllowance m_allowance;
    P2PCommandHandler m_handler;
};

}  // namespace tarn
