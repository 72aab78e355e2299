#pragma once
// What the peer's commands mean for one session: HANDSHAKE names the file and opens the
// session, INTERESTED asks what may be downloaded, INTERESTEDRESP reports the peer's progress,
// REQUEST and GET ask for file data, CANCEL withdraws requests. Also the offers made to a peer
// that went quiet, and the request that waited for its file to come back into service. Works
// on the session it belongs to through P2PCommandSession. Main thread only.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarn {

class P2PCommand;
class P2PCommandGet;
class P2PCommandHandShake;
class P2PCommandInterested;
class P2PCommandInterestedResp;
class P2PCommandRequest;
class P2PCommandSession;
class SeedFileInfo;
class SeedFileList;
struct ByteRange;
struct P2PPeerState;
struct UploadContext;

class P2PCommandHandler {
public:
    explicit P2PCommandHandler(P2PCommandSession& session) : m_session(session) {}
    P2PCommandHandler(const P2PCommandHandler&) = delete;
    P2PCommandHandler& operator=(const P2PCommandHandler&) = delete;

    // -1 the session must end, 0 suspended until a transfer finishes, >= 1 handled (the
    // session's postpone flag then keeps the command queued).
    int dispatch_cmd(P2PCommand* cmd);
    // Offers an idle peer more of its file: -1 when there is nothing more for it.
    int on_idle_timeout();
    // Offers `blocks` more of the pending blocks; 1 when none is pending.
    int send_pending_interestedresp(int blocks);
    // The REQUEST kept while its file was out of service.
    int send_deferred_request();

private:
    P2PPeerState& peer();
    const UploadContext& ctx() const;
    SeedFileList& catalogue() const;
    uint64_t now_ms() const;
    // The record of the file the peer handshook for; null when it has none.
    SeedFileInfo* current_seedfile();
    std::string peer_address();

    int handle_handshake_cmd(P2PCommandHandShake* cmd);
    int handle_interested_cmd(P2PCommandInterested* cmd);
    int handle_interestedresp_cmd(P2PCommandInterestedResp* cmd);
    int handle_request_cmd(P2PCommandRequest* cmd);
    int handle_get_cmd(P2PCommandGet* cmd);
    int handle_cancel_cmd(P2PCommand* cmd);

    bool check_protocol_family(const P2PCommand* cmd);
    // Looks the handshaken file up again when its record went or changed; null when gone.
    SeedFileInfo* recheck_seedfile();
    bool check_refused_peer();
    bool check_file_session_limit(SeedFileInfo* seedfile);
    void count_new_session(SeedFileInfo* seedfile, bool p2p40);
    void ask_max_upload_bytes(SeedFileInfo* seedfile, bool old_client);
    int refuse_over_allowance(bool p2p40);
    // Sends a refusal and closes once it is out: -1 at once, or the send result.
    int answer_closing(P2PCommand& response);
    int send_interestedresp(SeedFileInfo* seedfile, const std::vector<ByteRange>& ranges,
                            uint32_t version);

    P2PCommandSession& m_session;
};

}  // namespace tarn
