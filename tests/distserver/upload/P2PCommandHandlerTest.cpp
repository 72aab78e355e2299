// The command handler on its own: commands decoded from the bytes a peer sends, answered
// through a session of the test's own that records what would go out.
#include "distserver/upload/P2PCommandHandler.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "distserver/catalogue/SeedFileList.h"
#include "distserver/upload/P2PBlockAllowance.h"
#include "distserver/upload/P2PCommandSession.h"
#include "distserver/upload/P2PSpeedLimiter.h"
#include "distserver/upload/PeerLists.h"
#include "distserver/upload/SendFileThreadPool.h"
#include "p2pcommand/P2PCommandCancelResp.h"
#include "p2pcommand/P2PCommandFactory.h"
#include "p2pcommand/P2PCommandGetResp.h"
#include "p2pcommand/P2PCommandHandShakeResp.h"
#include "p2pcommand/P2PCommandInterested.h"
#include "p2pcommand/P2PCommandInterestedResp.h"
#include "p2pcommand/P2PCommandNegligible.h"
#include "support/CatalogueTestSupport.h"
#include "support/TempDir.h"
#include "support/UploadTestContext.h"
#include "support/WireHelpers.h"

using namespace tarn;
using test::Bytes;
using test::Wire;

namespace {

// Size of the sparse catalogue file; the handshake and GET bodies also carry it as the file size.
constexpr uint64_t kFileSize = 300000;
// First byte of the file's cid; a GET finds its file by this id, and 0x55 stands for a file that
// is not in the catalogue.
constexpr uint8_t kCid = 0x11;
// First byte of the gcid; a handshake finds its file by this id, and 0x77 stands for a file that
// is not in the catalogue.
constexpr uint8_t kGcid = 0x22;
// Client versions travel as major << 16 | build; the handler reads them as major * 10000 + build.
constexpr uint32_t kGoodClient = (5u << 16) | 2;
// Read by the handler as 4 * 10000 + 5000 = 45000. The handshake test expects such a client to get
// a negligible answer, while kGoodClient reads as 5 * 10000 + 2 = 50002.
constexpr uint32_t kOldFamilyClient = (4u << 16) | 5000;

// What the handler sent, as a peer would read it back.
struct Sent {
    // Holds the command id and the version word of the recorded response.
    uint8_t id = 0;
    uint32_t version = 0;
    // Stays at -1 for any response that is not a handshake answer, which the refusal table uses to
    // mean "no result".
    int result = -1;                 // HANDSHAKERESP only
    std::string peer_id;             // HANDSHAKERESP only
    std::vector<BlockRange> ranges;  // INTERESTEDRESP only
};

// One call to send_file_part or send_deferred_part: the id of the request that caused it, the part
// and the file size passed along.
struct FilePart {
    uint8_t request_id;
    SendFilePart part;
    uint64_t file_size;
};

// Stands in for a real session. Every answer is encoded and recorded instead of written to a
// socket, and file parts are recorded instead of sent. A test reads `sent`, `queued` and `parts`
// afterwards, and sets `send_result` to choose what send_response returns.
class FakeSession : public P2PCommandSession {
public:
    // The descriptor is preset to 9 and the peer address to the one the test connects from. The
    // limiter and the allowance are built from the shared context, so they follow the test's
    // settings and policy.
    FakeSession(const UploadContext& context, uint32_t remote_addr)
        : m_ctx(context),
          m_limiter(context, remote_addr),
          m_allowance(context.settings.speedup_mode_enabled) {
        state.m_fd = 9;
        state.m_remote_addr = remote_addr;
    }

    P2PPeerState& peer() override { return state; }
    const UploadContext& context() const override { return m_ctx; }
    P2PBlockAllowance& allowance() override { return m_allowance; }
    P2PSpeedLimiter& limiter() override { return m_limiter; }
    bool is_tmp_protocol() const override { return false; }
    // Returns `send_result` for every answer. With it set to 0, the tests see the handler act as
    // if its answer were still going out.
    int send_response(P2PCommand& response) override {
        sent.push_back(record(response));
        return send_result;
    }
    void queue_response(std::unique_ptr<P2PCommand> response) override {
        queued.push_back(record(*response));
    }
    int send_file_part(const P2PCommand& request, const SendFilePart& part,
                       uint64_t file_size) override {
        parts.push_back(FilePart{request.cmd_id(), part, file_size});
        return 0;
    }
    // A deferred send passes only a handle, so the recorded part has offset 0 and count 0.
    int send_deferred_part(const P2PCommand& request, int file_handle,
                           uint64_t file_size) override {
        parts.push_back(FilePart{request.cmd_id(), SendFilePart{file_handle, 0, 0}, file_size});
        return 0;
    }

    P2PPeerState state;
    int send_result = 1;
    std::vector<Sent> sent;
    std::vector<Sent> queued;
    std::vector<FilePart> parts;

private:
    // Encodes each response into a buffer of its reported length, so an answer that does not
    // encode fails the test. It then copies the handshake result and peer id, or the offered
    // ranges, from the matching response type.
    static Sent record(const P2PCommand& response) {
        Sent s;
        s.id = response.cmd_id();
        s.version = response.version();
        std::vector<uint8_t> wire(response.encoded_length());
        uint32_t length = uint32_t(wire.size());
        EXPECT_TRUE(response.encode(wire.data(), length)) << response.name();
        if (auto* hs = dynamic_cast<const P2PCommandHandShakeResp*>(&response)) {
            s.result = hs->m_result;
            s.peer_id = hs->m_peerid;
        }
        if (auto* ir = dynamic_cast<const P2PCommandInterestedResp*>(&response))
            s.ranges = ir->ranges();
        return s;
    }

    // The context is held by reference; the fixture declares it before the session so that it
    // outlives the session.
    const UploadContext& m_ctx;
    P2PSpeedLimiter m_limiter;
    P2PBlockAllowance m_allowance;
};

// A p2p50 command as received: the version word is the header, the id starts the body.
P2PCommandPtr p2p50(uint32_t version, uint8_t id, const Bytes& params) {
    const Bytes header = Wire().u32(version).bytes();
    const Bytes body = Wire().u8(id).bytes(params).bytes();
    return P2PCommandFactory::create(header.data(), int32_t(header.size()), body.data(),
                                     int32_t(body.size()));
}

// A p2p40 GET as received: version and sequence words, then the body.
P2PCommandPtr get40(uint64_t pos, uint64_t len, uint8_t cid) {
    // The body holds "GET", a path, position, length, file size, and a 20-byte cid whose first
    // byte is `cid` and whose rest is zeros.
    const Bytes header = Wire().u32(40).u32(1).bytes();
    const Bytes body = Wire()
                           .str("GET")
                           .str("/x")
                           .u64(pos)
                           .u64(len)
                           .u64(kFileSize)
                           .bytes(Wire().u32(20).u8(cid).fill(19, 0).bytes())
                           .bytes();
    return P2PCommandFactory::create(header.data(), int32_t(header.size()), body.data(),
                                     int32_t(body.size()));
}

Bytes handshake_params(uint8_t gcid, uint32_t client_version) {
    return Wire()
        .u32(7)  // connect id
        .u8(1)
        .bytes(Wire().u32(20).u8(gcid).fill(19, 0xEE).bytes())
        .u64(kFileSize)
        .u8(0)
        .str("00112233445566AA")  // peer id
        .str("127.0.0.1")         // the peer's own address: not behind NAT
        .u32(3077)
        .u32(client_version)
        .bytes();
}

Bytes request_params(uint64_t pos, uint64_t len) {
    return Wire().u8(1).u64(pos).u64(len).u32(0).bytes();
}

class P2PCommandHandlerTest : public ::testing::Test {
protected:
    // Adds one sparse file as catalogue entry 0 and sets the policy allowance to 100 file sizes,
    // so ordinary requests fit and only the exhausted-allowance case goes over.
    void SetUp() override {
        m_settings = test::make_settings(m_ctx.clock);
        const std::string path = test::make_sparse_file(m_dir.path() + "/a.rmvb", kFileSize);
        auto record = test::make_record(path, kFileSize, kCid, kGcid, m_settings);
        m_file = record.get();
        ASSERT_TRUE(m_ctx.catalogue.add_seedfile(std::move(record), false));
        m_ctx.policy.max_upload_bytes = 100 * kFileSize;
    }

    // Returns -2 when the bytes do not decode, a value the handler itself does not return in these
    // tests, so a decoding failure cannot pass as a handler result.
    int dispatch(const P2PCommandPtr& cmd) {
        EXPECT_NE(nullptr, cmd) << "the bytes do not decode";
        return cmd ? m_handler.dispatch_cmd(cmd.get()) : -2;
    }

    // Clears the handshake's answers so a test sees only the responses to its later commands.
    void handshake() {
        ASSERT_EQ(1, dispatch(p2p50(54, 100, handshake_params(kGcid, kGoodClient))));
        m_session.sent.clear();
    }

    test::UploadTestContext m_ctx;
    std::shared_ptr<CatalogueSettings> m_settings;
    test::TempDir m_dir;
    SeedFileInfo* m_file = nullptr;
    const uint32_t m_addr = inet_addr("127.0.0.1");
    // Members are built in declaration order: the context before the session that refers to it,
    // and the session before the handler bound to it.
    FakeSession m_session{m_ctx.context, m_addr};
    P2PCommandHandler m_handler{m_session};
};

TEST_F(P2PCommandHandlerTest, HandshakeOpensTheFileAndAsksWhatThePeerWants) {
    // The handler returns 1 here because the fake session reports the answer as fully sent.
    EXPECT_EQ(1, dispatch(p2p50(54, 100, handshake_params(kGcid, kGoodClient))));

    ASSERT_EQ(2u, m_session.sent.size());
    EXPECT_EQ(P2PCommandHandShakeResp::kId, m_session.sent[0].id);
    EXPECT_EQ(P2PCommandHandShakeResp::kAccepted, m_session.sent[0].result);
    EXPECT_EQ("001A2B3C4D5E0000", m_session.sent[0].peer_id) << "the server's own id";
    EXPECT_EQ(P2PCommandInterested::kId, m_session.sent[1].id);
    // The Interested that follows an answer sent at once carries version 51.
    EXPECT_EQ(51u, m_session.sent[1].version);
    const P2PPeerState& peer = m_session.state;
    EXPECT_EQ(0, peer.m_file_index);
    EXPECT_EQ(0, peer.m_is_nated);
    // 50002 comes from kGoodClient: major 5 times 10000 plus build 2.
    EXPECT_EQ(50002u, peer.m_client_version);
    EXPECT_EQ("00112233445566AA", peer.m_peer_id);
    EXPECT_EQ(1, m_file->m_stat.session_count());
    // The allowance takes the value the policy gave at handshake time, 100 file sizes.
    EXPECT_EQ(100 * kFileSize, m_session.allowance().get_max_upload_bytes());

    // A second handshake neither counts the session again nor picks blocks again.
    EXPECT_EQ(1, dispatch(p2p50(54, 100, handshake_params(kGcid, kGoodClient))));
    EXPECT_EQ(1, m_file->m_stat.session_count());
}

TEST_F(P2PCommandHandlerTest, HandshakeAnswerStillGoingOutQueuesTheInterested) {
    m_session.send_result = 0;
    // With the answer still going out, dispatch returns 0 and the Interested is queued rather than
    // sent. The queued one carries the request's version, 54, instead of 51.
    EXPECT_EQ(0, dispatch(p2p50(54, 100, handshake_params(kGcid, kGoodClient))));
    ASSERT_EQ(1u, m_session.sent.size());
    ASSERT_EQ(1u, m_session.queued.size());
    EXPECT_EQ(P2PCommandInterested::kId, m_session.queued[0].id);
    EXPECT_EQ(54u, m_session.queued[0].version);
}

TEST_F(P2PCommandHandlerTest, RefusedHandshakes) {
    struct Case {
        const char* name;
        uint8_t gcid;
        uint32_t client_version;
        int16_t earlier_protocol;  // -1: the handshake is the first command
        bool refused_before;
        int result;
        uint8_t answer_id;  // 0: nothing sent
        int answer_result;
        int32_t error;
    };
    // The four refusals: an unknown file is answered as unavailable; an old-family client gets a
    // negligible answer and 1; a session that began with p2p40 is refused as a family change; and
    // a recently refused peer gets no answer at all.
    const Case cases[] = {
        {"file not in the catalogue", 0x77, kGoodClient, -1, false, -1,
         P2PCommandHandShakeResp::kId, P2PCommandHandShakeResp::kUnavailable,
         P2PSessionError::kFileNotFound},
        {"client of the old family", kGcid, kOldFamilyClient, -1, false, 1,
         P2PCommandNegligible::kUnknownId, -1, P2PSessionError::kNone},
        {"protocol family changes", kGcid, kGoodClient, 40, false, -1, P2PCommandHandShakeResp::kId,
         P2PCommandHandShakeResp::kUnavailable, P2PSessionError::kFamily},
        {"peer refused a moment ago", kGcid, kGoodClient, -1, true, -1, 0, -1,
         P2PSessionError::kRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh context and session, so a refusal or a counted session cannot
        // leak into the next case.
        test::UploadTestContext ctx;
        ctx.catalogue.add_seedfile(test::make_record(m_file->m_path, kFileSize, kCid, kGcid,
                                                     test::make_settings(ctx.clock)),
                                   false);
        ctx.policy.max_upload_bytes = kFileSize;
        FakeSession session(ctx.context, m_addr);
        // A protocol version of 40 stands for an earlier p2p40 command on the same session; -1
        // means the handshake comes first.
        session.state.m_protocol_ver = c.earlier_protocol;
        // Marks this address, with key 0, as refused, so the handshake is turned away without an
        // answer.
        if (c.refused_before)
            ctx.peers.refused[refused_peer_key(m_addr, 0)] = 0;
        P2PCommandHandler handler(session);

        const P2PCommandPtr cmd = p2p50(54, 100, handshake_params(c.gcid, c.client_version));
        ASSERT_NE(nullptr, cmd);
        EXPECT_EQ(c.result, handler.dispatch_cmd(cmd.get()));
        if (c.answer_id == 0) {
            EXPECT_TRUE(session.sent.empty());
        } else {
            ASSERT_EQ(1u, session.sent.size());
            EXPECT_EQ(c.answer_id, session.sent[0].id);
            EXPECT_EQ(c.answer_result, session.sent[0].result);
        }
        // Whatever the refusal, no file is opened and the catalogue entry counts no session.
        EXPECT_EQ(c.error, session.state.m_error.m_code);
        EXPECT_EQ(-1, session.state.m_file_index);
        EXPECT_EQ(0, ctx.catalogue.at(0)->m_stat.session_count());
    }
}

TEST_F(P2PCommandHandlerTest, InterestedOffersBlocksOfTheHandshakenFileOnly) {
    const Bytes any_block = Wire().u8(1).u32(1024).u32(100).bytes();
    // An Interested before any handshake ends the session and gets no answer.
    EXPECT_EQ(-1, dispatch(p2p50(54, 102, any_block)));
    EXPECT_EQ(P2PSessionError::kNoHandshake, m_session.state.m_error.m_code);
    EXPECT_TRUE(m_session.sent.empty());

    handshake();
    EXPECT_EQ(1, dispatch(p2p50(54, 102, any_block)));
    ASSERT_EQ(1u, m_session.sent.size());
    EXPECT_EQ(P2PCommandInterestedResp::kId, m_session.sent[0].id);
    ASSERT_FALSE(m_session.sent[0].ranges.empty());
    // Every offered range is non-empty and lies inside the file.
    for (const BlockRange& r : m_session.sent[0].ranges) {
        EXPECT_GT(r.length, 0u);
        EXPECT_LE(r.position + r.length, kFileSize);
    }
}

TEST_F(P2PCommandHandlerTest, RequestWithinTheAllowanceHandsThePartToThePool) {
    handshake();
    // A request inside the file and the allowance returns 0 and hands exactly the asked-for range,
    // with an open handle, to the send path.
    EXPECT_EQ(0, dispatch(p2p50(54, 106, request_params(4096, 8192))));
    ASSERT_EQ(1u, m_session.parts.size());
    const FilePart& p = m_session.parts[0];
    EXPECT_EQ(106, p.request_id);
    EXPECT_GE(p.part.handle, 0);
    EXPECT_EQ(4096u, p.part.offset);
    EXPECT_EQ(8192u, p.part.count);
    EXPECT_EQ(kFileSize, p.file_size);
}

TEST_F(P2PCommandHandlerTest, RequestsOutsideTheFileOrTheAllowanceEndTheSession) {
    struct Case {
        const char* name;
        bool handshaken;
        uint64_t pos, len;
        uint64_t uploaded;
        int32_t error;
    };
    // "Position wraps around" adds 2 to UINT64_MAX, so its end lands below its start; a
    // zero-length request at the end of the file is refused too. The last case has already
    // uploaded one byte more than the 100-file-size allowance.
    const Case cases[] = {
        {"no handshake", false, 0, 4096, 0, P2PSessionError::kNoHandshake},
        {"past the end", true, kFileSize - 10, 100, 0, P2PSessionError::kFileGone},
        {"position wraps around", true, UINT64_MAX, 2, 0, P2PSessionError::kFileGone},
        {"starts at the end", true, kFileSize, 0, 0, P2PSessionError::kFileGone},
        {"allowance used up", true, 0, 4096, 100 * kFileSize + 1, P2PSessionError::kRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh peer state, with only the peer address restored, so the
        // previous case's error and handshake are gone.
        m_session.state = P2PPeerState{};
        m_session.state.m_remote_addr = m_addr;
        m_session.parts.clear();
        if (c.handshaken)
            handshake();
        m_session.state.m_bytes_uploaded = c.uploaded;
        EXPECT_EQ(-1, dispatch(p2p50(54, 106, request_params(c.pos, c.len))));
        EXPECT_EQ(c.error, m_session.state.m_error.m_code);
        EXPECT_TRUE(m_session.parts.empty());
    }
    // The peer refused for its allowance may come back at once, but counts as refused.
    uint16_t times = 99;
    ASSERT_TRUE(m_ctx.peers.get_refused_times(refused_peer_key(m_addr, 0), times));
    EXPECT_EQ(0, times);
}

TEST_F(P2PCommandHandlerTest, RequestOfAFileOutOfServiceWaitsForIt) {
    handshake();
    m_file->m_in_service = false;
    // While the file is out of service, the request is stored as deferred with a time-out set, and
    // nothing is sent.
    EXPECT_EQ(1, dispatch(p2p50(54, 106, request_params(0, 4096))));
    EXPECT_EQ(1, m_session.state.m_deferred_request);
    EXPECT_GT(m_session.state.m_timeout, 0);
    EXPECT_TRUE(m_session.parts.empty());

    // Still out of service: the session ends.
    EXPECT_EQ(-1, m_handler.send_deferred_request());

    // The flag is raised again so the next attempt runs as if the request were still waiting.
    m_session.state.m_deferred_request = 1;
    m_file->m_in_service = true;
    // Once the file is back in service, the stored request is sent, and its time-out and stored
    // copy are cleared.
    EXPECT_EQ(0, m_handler.send_deferred_request());
    ASSERT_EQ(1u, m_session.parts.size());
    EXPECT_EQ(106, m_session.parts[0].request_id);
    EXPECT_GE(m_session.parts[0].part.handle, 0);
    EXPECT_EQ(0, m_session.state.m_timeout);
    EXPECT_EQ(nullptr, m_session.state.m_stored_request);
}

TEST_F(P2PCommandHandlerTest, GetServesAtMostOnePacketOnceTheNatTypeIsKnown) {
    // The first GET from a peer of unknown NAT type asks for a probe and is postponed, but the
    // session is already counted.
    EXPECT_EQ(1, dispatch(get40(1000, 200000, kCid)));
    EXPECT_EQ(1, m_session.state.m_need_nat_probe);
    EXPECT_EQ(1, m_session.state.m_postpone);
    EXPECT_TRUE(m_session.parts.empty());
    EXPECT_EQ(1, m_file->m_stat.session_count());

    m_session.state.m_postpone = 0;
    m_ctx.peers.nat[m_addr] = 1;
    // With the NAT type known, the GET asks for 200000 bytes but is served only up to kMaxGetData,
    // and the session is not counted again.
    EXPECT_EQ(0, dispatch(get40(1000, 200000, kCid)));
    EXPECT_EQ(1, m_session.state.m_is_nated);
    ASSERT_EQ(1u, m_session.parts.size());
    EXPECT_EQ(1000u, m_session.parts[0].part.offset);
    EXPECT_EQ(uint64_t(SendFileThreadPool::kMaxGetData), m_session.parts[0].part.count);
    EXPECT_EQ(1, m_file->m_stat.session_count());
}

TEST_F(P2PCommandHandlerTest, GetOfAnUnknownFileAnswersAndCloses) {
    // A GET for an unknown cid is answered with a GETRESP, and the session is marked to close once
    // that answer is out.
    EXPECT_EQ(-1, dispatch(get40(0, 1000, 0x55)));
    ASSERT_EQ(1u, m_session.sent.size());
    EXPECT_EQ(P2PCommandGetResp::kId, m_session.sent[0].id);
    EXPECT_EQ(1, m_session.state.m_close_after_send);
    EXPECT_EQ(P2PSessionError::kFileNotFound, m_session.state.m_error.m_code);
}

TEST_F(P2PCommandHandlerTest, CancelIsAnswered) {
    handshake();
    m_session.send_result = 0;
    // With send_result 0, dispatch returns 0, as in the handshake case where the answer was still
    // going out.
    EXPECT_EQ(0, dispatch(p2p50(54, 108, {})));
    ASSERT_EQ(1u, m_session.sent.size());
    EXPECT_EQ(P2PCommandCancelResp::kId, m_session.sent[0].id);
}

TEST_F(P2PCommandHandlerTest, CommandsOutOfPlaceEndTheSession) {
    handshake();
    // A GET of the old family inside a p2p50 session.
    EXPECT_EQ(-1, dispatch(get40(0, 1000, kCid)));
    EXPECT_EQ(P2PSessionError::kFamily, m_session.state.m_error.m_code);
    // A command the session filters before it is queued never reaches the handler.
    EXPECT_EQ(-1, dispatch(p2p50(54, P2PCommandNegligible::kKeepAliveId, {})));
    EXPECT_TRUE(m_session.sent.empty());
    EXPECT_TRUE(m_session.parts.empty());
}

}  // namespace
