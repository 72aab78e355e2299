// A session driven directly over a loopback TCP connection: the test plays the peer on one end
// and the event handler on the other.
#include "distserver/upload/P2PSession.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/AppClock.h"
#include "common/ConfigReader.h"
#include "common/DynamicConfiguration.h"
#include "common/PeerId.h"
#include "common/Text.h"
#include "distserver/catalogue/SeedFileList.h"
#include "distserver/upload/P2PSessionLogger.h"
#include "distserver/upload/SendFileThreadPool.h"
#include "distserver/upload/SpeedLevel.h"
#include "distserver/upload/UploadContext.h"
#include "distserver/upload/UploadSchedulePolicy.h"
#include "distserver/upload/UploadSettings.h"
#include "distserver/upload/UploadStatRecord.h"
#include "support/CatalogueTestSupport.h"
#include "support/TempDir.h"
#include "support/UploadTestContext.h"

using namespace tarn;

namespace {

using Bytes = std::vector<uint8_t>;

// The file's size and the first bytes of its test CID and GCID. make_id expands each byte into a
// 20-byte id.
constexpr uint64_t kFileSize = 300000;
constexpr uint8_t kCid = 0x11;
constexpr uint8_t kGcid = 0x22;

// Both writers append least significant byte first, the order the session's protocol uses.
void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}
void put64(Bytes& b, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}
// Little-endian readers. The caller guarantees at least 4 (or 8) bytes from at.
uint32_t get32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}
uint64_t get64(const Bytes& b, size_t at) {
    return uint64_t(get32(b, at)) | uint64_t(get32(b, at + 4)) << 32;
}

// p2p50 framing: version, body length counting the id byte, id.
Bytes p2p50(uint32_t version, uint8_t id, const Bytes& params) {
    Bytes b;
    put32(b, version);
    put32(b, uint32_t(params.size() + 1));
    b.push_back(id);
    b.insert(b.end(), params.begin(), params.end());
    return b;
}

// tmp framing: marker, id, random, version, random, body length without the id byte.
Bytes tmp_framed(uint32_t version, uint8_t id, const Bytes& params) {
    Bytes b;
    put32(b, 0x12345678u + 257);
    b.push_back(id);
    put32(b, 0xAAAAAAAA);
    put32(b, version);
    put32(b, 0xBBBBBBBB);
    put32(b, uint32_t(params.size()));
    b.insert(b.end(), params.begin(), params.end());
    return b;
}

// The layout is: connect id, a byte, a length-prefixed 20-byte GCID, the file size, a byte, a
// length-prefixed 16-character peer id, a length-prefixed address text, then two words, the last
// being the product version. A GCID other than kGcid makes the file unknown to the catalogue.
Bytes handshake_params(uint64_t size, uint8_t gcid_first, uint32_t product_ver) {
    Bytes p;
    put32(p, 7);  // connect id
    p.push_back(1);
    put32(p, 20);
    const ContentId g = test::make_id(gcid_first, 0xEE);
    p.insert(p.end(), g.begin(), g.end());
    put64(p, size);
    p.push_back(0);
    const std::string peer = "00112233445566AA";
    put32(p, uint32_t(peer.size()));
    p.insert(p.end(), peer.begin(), peer.end());
    const std::string ip = "127.0.0.1";
    put32(p, uint32_t(ip.size()));
    p.insert(p.end(), ip.begin(), ip.end());
    put32(p, 3077);
    put32(p, product_ver);
    return p;
}

// get_client_version reports this as 50002, i.e. 5*10000 + 2. By the same reading, (4 << 16) |
// 5000 in the refusal test is the 45000 client.
constexpr uint32_t kGoodClient = (5u << 16) | 2;  // 50002

// The parameters are a byte, the position, the length, and a packet size. A packet of 0 leaves the
// session's own size, which the data test shows is 4096.
Bytes request_params(uint64_t pos, uint64_t len, uint32_t packet = 0) {
    Bytes p;
    p.push_back(1);
    put64(p, pos);
    put64(p, len);
    put32(p, packet);
    return p;
}

// A GET of the other protocol family: a header of 40, a sequence number and the body length. The
// body holds "GET", "/x", position, length, file size, and a length-prefixed CID that names the
// test file.
Bytes get_cmd(uint32_t seq, uint64_t pos, uint64_t len, uint64_t size) {
    Bytes body;
    put32(body, 3);
    body.insert(body.end(), {'G', 'E', 'T'});
    put32(body, 2);
    body.insert(body.end(), {'/', 'x'});
    put64(body, pos);
    put64(body, len);
    put64(body, size);
    put32(body, 20);
    const ContentId c = test::make_id(kCid);
    body.insert(body.end(), c.begin(), c.end());
    Bytes b;
    put32(b, 40);
    put32(b, seq);
    put32(b, uint32_t(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// The content repeats every 251 bytes, which does not divide the packet sizes used, so data sent
// from a wrong offset fails the byte check.
uint8_t pattern(uint64_t i) {
    return uint8_t((i * 7 + 3) % 251);
}

// A large max_upload_bytes, so the policy's byte limit does not shape these transfers. The
// repeated-handshake test lowers it to 1.
struct FixedPolicy : test::FixedPolicy {
    FixedPolicy() { max_upload_bytes = 100 * kFileSize; }
};
using test::MapPeerLists;

// Results the pool writes, handed to the test thread.
class ResultBox {
public:
    void put(const SendFileResult& r) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_results.push_back(r);
        m_cv.notify_all();
    }
    bool take(SendFileResult& out) {
        std::unique_lock<std::mutex> lock(m_lock);
        if (!m_cv.wait_for(lock, std::chrono::seconds(10), [this] { return !m_results.empty(); }))
            return false;
        out = m_results.front();
        m_results.pop_front();
        return true;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::deque<SendFileResult> m_results;
};

class P2PSessionTest : public ::testing::Test {
protected:
    // The test file is written with pattern() and becomes catalogue index 0. It is also added to
    // an empty dynamic configuration. The pool must be running before make_context, because the
    // context holds a reference to it; every result the pool produces lands in m_results.
    void SetUp() override {
        m_app_clock.set_steady_seconds(m_clock.now);
        m_settings = test::make_settings(m_clock);
        std::string content(kFileSize, '\0');
        for (uint64_t i = 0; i < kFileSize; ++i)
            content[i] = char(pattern(i));
        m_path = m_dir.write("films/a.rmvb", content);
        m_catalogue = std::make_unique<SeedFileList>(m_settings);
        ASSERT_TRUE(m_catalogue->add_seedfile(
            test::make_record(m_path, kFileSize, kCid, kGcid, m_settings), false));
        m_dyna_root = m_dir.write("conf/distfiles.conf", "");
        m_dyna = std::make_unique<DynamicConfiguration>(m_dyna_root);
        m_dyna->add(m_path, true);
        m_upload_settings.sendfile_threads = 2;
        m_pool = std::make_unique<SendFileThreadPool>(
            m_upload_settings, [this](const SendFileResult& r) { m_results.put(r); }, m_app_clock);
        ASSERT_TRUE(m_pool->start());
        make_context();
    }

    // Sessions built after this take the current catalogue, publishing settings and pool.
    void make_context() {
        m_context = std::make_unique<UploadContext>(
            UploadContext{m_upload_settings, m_app_clock, *m_catalogue, m_policy, *m_pool, *m_dyna,
                          m_stat, m_peers, m_speed_level, m_peer_ids});
    }

    // A fresh connection: the peer's end and a session on the server's end.
    // rcvbuf: a small receive buffer on the peer's end, set before the connection exists so
    // that the window really stays small.
    void connect_peer(int rcvbuf = 0) {
        close_peer();
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
        socklen_t len = sizeof addr;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        ::listen(listener, 1);
        m_peer = ::socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf > 0)
            ::setsockopt(m_peer, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        ASSERT_EQ(0, ::connect(m_peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
        sockaddr_in from{};
        len = sizeof from;
        m_server = ::accept(listener, reinterpret_cast<sockaddr*>(&from), &len);
        ::close(listener);
        ::fcntl(m_server, F_SETFL, ::fcntl(m_server, F_GETFL) | O_NONBLOCK);
        m_session = std::make_unique<P2PSession>(m_server, from.sin_addr.s_addr, *m_context);
    }

    // The session is destroyed before its fd is closed, so it never acts on a closed or reused
    // descriptor.
    void close_peer() {
        m_session.reset();
        if (m_peer >= 0)
            ::close(m_peer);
        if (m_server >= 0)
            ::close(m_server);
        m_peer = m_server = -1;
    }

    // The session is closed before the pool is stopped, so no request for it is left running in
    // the pool.
    void TearDown() override {
        close_peer();
        m_pool->request_stop();
        m_pool->join();
    }

    void send_peer(const Bytes& b) {
        ASSERT_EQ(ssize_t(b.size()), ::send(m_peer, b.data(), b.size(), MSG_NOSIGNAL));
    }

    // The peer's next n bytes; fewer when nothing more arrives within the deadline.
    Bytes read_peer(size_t n) {
        Bytes out(n);
        size_t have = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (have < n && std::chrono::steady_clock::now() < deadline) {
            pollfd p{m_peer, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t r = ::recv(m_peer, out.data() + have, n - have, 0);
            if (r <= 0)
                break;
            have += size_t(r);
        }
        out.resize(have);
        return out;
    }

    // Receives what the peer sent, then handles it the way the event handler does, waiting
    // for the pool while a transfer is in flight. Returns the last session result.
    int drive(const Bytes& from_peer) {
        send_peer(from_peer);
        // Let the bytes arrive; recv_all reads until the socket would block.
        pollfd p{m_server, POLLIN, 0};
        ::poll(&p, 1, 2000);
        if (m_session->recv_all(m_server) < 0)
            return -1;
        int r = m_session->handle_requests();
        bool after_result = false;
        for (;;) {
            if (r >= 0 && m_session->is_waiting_sendfile_ret()) {
                SendFileResult result;
                if (!m_results.take(result))
                    return -99;
                r = m_session->on_sendfile_result(result);
                after_result = true;
            } else if (r == 0 && m_session->is_paced()) {
                // The pacing timer: the clock moves on to the next grant.
                m_app_clock.set_steady_us(m_app_clock.steady_us() +
                                          m_session->pace_wait_ms() * 1000);
                r = m_session->on_timeout();
            } else if (r == 0 && after_result) {
                pollfd w{m_server, POLLOUT, 0};
                ::poll(&w, 1, 2000);
                r = m_session->on_fd_writable();
            } else {
                return r;
            }
        }
    }

    // A handshake for the test file from an accepted client. The default version is 54.
    int handshake(uint32_t version = 54) {
        return drive(p2p50(version, 100, handshake_params(kFileSize, kGcid, kGoodClient)));
    }

    // HANDSHAKERESP (version 54, 16-byte peer id: 35 + 16 bytes) and the INTERESTED that
    // follows it (18 bytes).
    void skip_handshake_answer() { ASSERT_EQ(51u + 18u, read_peer(51 + 18).size()); }

    // Every REQUESTRESP (version 54) of a transfer of `len` bytes from `pos`, checking its
    // envelope and data; returns the data sizes seen.
    std::vector<uint32_t> read_requestresps(uint64_t pos, uint64_t len) {
        std::vector<uint32_t> sizes;
        uint64_t got = 0;
        while (got < len) {
            const Bytes env = read_peer(22);
            if (env.size() != 22)
                break;
            EXPECT_EQ(54u, get32(env, 0));
            EXPECT_EQ(107, env[8]);
            EXPECT_EQ(0, env[9]);
            EXPECT_EQ(pos + got, get64(env, 10));
            const uint32_t n = get32(env, 18);
            EXPECT_EQ(22u - 8u + n, get32(env, 4));
            const Bytes data = read_peer(n);
            EXPECT_EQ(n, data.size());
            for (size_t i = 0; i < data.size(); ++i) {
                if (data[i] != pattern(pos + got + i)) {
                    ADD_FAILURE() << "data differs at file offset " << pos + got + i;
                    return sizes;
                }
            }
            got += n;
            sizes.push_back(n);
        }
        return sizes;
    }

    // Declaration order matters: m_speed_level is built from the earlier m_app_clock, and
    // m_session comes last, so it is destroyed before the context, pool and catalogue it refers
    // to.
    test::TestClock m_clock;
    AppClock m_app_clock;
    UploadSettings m_upload_settings;
    SpeedLevel m_speed_level{m_app_clock};
    PeerIdCache m_peer_ids;
    test::TempDir m_dir;
    std::string m_path;
    std::string m_dyna_root;
    std::shared_ptr<CatalogueSettings> m_settings;
    std::unique_ptr<SeedFileList> m_catalogue;
    std::unique_ptr<DynamicConfiguration> m_dyna;
    FixedPolicy m_policy;
    UploadStatRecord m_stat;
    MapPeerLists m_peers;
    ResultBox m_results;
    std::unique_ptr<SendFileThreadPool> m_pool;
    std::unique_ptr<UploadContext> m_context;
    int m_peer = -1;
    int m_server = -1;
    std::unique_ptr<P2PSession> m_session;
};

}  // namespace

// The answer uses the peer's version, capped at 54 (60 is answered as 54), and the peer's framing.
// The parameter size is 25 below version 52 (1 + 20 + 4) and 42 from 52 on, 17 bytes more.
TEST_F(P2PSessionTest, HandshakeIsAnsweredInThePeersFramingAndVersion) {
    struct Case {
        uint32_t version;
        bool tmp;
        uint32_t answer_version;
        uint32_t resp_body;  // parameters after the id byte
    };
    // HANDSHAKERESP parameters: result, peer id (4 + 16), product version, and from version
    // 52 the two totals and a flag.
    const Case cases[] = {{50, false, 50, 25}, {51, false, 51, 25}, {52, false, 52, 42},
                          {53, false, 53, 42}, {54, false, 54, 42}, {60, false, 54, 42},
                          {54, true, 54, 42}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        connect_peer();
        const Bytes params = handshake_params(kFileSize, kGcid, kGoodClient);
        const Bytes cmd =
            c.tmp ? tmp_framed(c.version, 100, params) : p2p50(c.version, 100, params);
        // A handshake accepted for a known file returns 1 and binds the session to catalogue index
        // 0.
        EXPECT_EQ(1, drive(cmd));
        EXPECT_EQ(0, m_session->get_file_index());
        EXPECT_EQ(50002u, m_session->get_client_version());
        EXPECT_EQ("00112233445566AA", m_session->get_peer_id());
        // In tmp framing the answer's length word, at offset 17, excludes the id byte. In p2p50
        // framing the word at offset 4 counts it, hence resp_body + 1.
        if (c.tmp) {
            const Bytes h = read_peer(21 + c.resp_body);
            ASSERT_EQ(21 + c.resp_body, h.size());
            EXPECT_GT(int32_t(get32(h, 0)), 256);
            EXPECT_EQ(101, h[4]);
            EXPECT_EQ(c.answer_version, get32(h, 9));
            EXPECT_EQ(c.resp_body, get32(h, 17));
            EXPECT_EQ(0, h[21]);
            const Bytes i = read_peer(30);  // INTERESTED, tmp framing, version 51
            ASSERT_EQ(30u, i.size());
            EXPECT_EQ(102, i[4]);
            EXPECT_EQ(51u, get32(i, 9));
        } else {
            const Bytes h = read_peer(9 + c.resp_body);
            ASSERT_EQ(9 + c.resp_body, h.size());
            EXPECT_EQ(c.answer_version, get32(h, 0));
            EXPECT_EQ(c.resp_body + 1, get32(h, 4));
            EXPECT_EQ(101, h[8]);
            EXPECT_EQ(0, h[9]);
            const Bytes i = read_peer(18);
            ASSERT_EQ(18u, i.size());
            EXPECT_EQ(
                (Bytes{51, 0, 0, 0, 10, 0, 0, 0, 102, 1, 0x00, 0x04, 0, 0, 0xFE, 0xFF, 0xFF, 0x7F}),
                i);
        }
    }
}

// The tmp handshake answer is 21 + 42 = 63 bytes (51 + 12), followed by the 30-byte INTERESTED.
// Once a session speaks tmp, every later command is framed that way.
TEST_F(P2PSessionTest, TmpSessionReadsEveryLaterCommandInTheTmpFraming) {
    connect_peer();
    ASSERT_EQ(1, drive(tmp_framed(54, 100, handshake_params(kFileSize, kGcid, kGoodClient))));
    ASSERT_EQ(51u + 12 + 30, read_peer(51 + 12 + 30).size());
    EXPECT_TRUE(m_session->is_tmp_protocol());
    EXPECT_EQ(1, drive(tmp_framed(54, 108, {})));  // CANCEL
    const Bytes resp = read_peer(21);
    ASSERT_EQ(21u, resp.size());
    // The CANCEL is answered with id 109 and an empty body.
    EXPECT_EQ(109, resp[4]);
    EXPECT_EQ(0u, get32(resp, 17));
    // A plain p2p50 header is now read as a tmp header: its first word is a valid version,
    // not a tmp marker, but the tmp header's version field holds garbage.
    EXPECT_EQ(-1, drive(p2p50(54, 108, Bytes(16, 0))));
}

// An unknown GCID is answered and the session closes (-1) with kFileNotFound. The old client gets
// a short id-112 reply; no error code is set and no file is bound.
TEST_F(P2PSessionTest, RefusalsAreAnsweredAndClose) {
    struct Case {
        const char* name;
        Bytes cmd;
        Bytes answer;
        int32_t error;
    };
    const Case cases[] = {
        {"unknown gcid",
         p2p50(54, 100, handshake_params(kFileSize, 0x77, kGoodClient)),
         {54, 0, 0, 0, 43, 0, 0, 0, 101, 102},
         P2PSessionError::kFileNotFound},
        {"client 45000",
         p2p50(54, 100, handshake_params(kFileSize, kGcid, (4u << 16) | 5000)),
         {54, 0, 0, 0, 1, 0, 0, 0, 112},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connect_peer();
        const int r = drive(c.cmd);
        const Bytes got = read_peer(c.answer.size());
        EXPECT_EQ(c.answer, got);
        EXPECT_EQ(c.error, m_session->get_error_code());
        if (c.error != 0) {
            EXPECT_EQ(-1, r);
        } else {
            EXPECT_EQ(-1, m_session->get_file_index());
        }
    }
}

// The refusal count for this address starts at 0. Each refused handshake raises it by one, and the
// fourth attempt is accepted.
TEST_F(P2PSessionTest, PeerRefusedThreeTimesIsAllowedOnTheFourth) {
    connect_peer();
    const uint64_t key = refused_peer_key(m_session->get_remote_addr(), 0);
    m_peers.refused[key] = 0;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        connect_peer();
        EXPECT_EQ(-1, handshake());
        EXPECT_EQ(P2PSessionError::kRefused, m_session->get_error_code());
        EXPECT_EQ(attempt, m_peers.refused[key]);
    }
    connect_peer();
    EXPECT_EQ(1, handshake());
    EXPECT_EQ(0, m_session->get_error_code());
}

// A body length of 65536 (65535 parameters plus the id byte) is still accepted. The KEEPALIVE is
// dropped while reading, so the CANCEL is the only queued command. A declared length of 65537 is a
// decode error.
TEST_F(P2PSessionTest, BodyLengthLimitAndKeepAliveNeverQueued) {
    connect_peer();
    // 65536 bytes of body: a KEEPALIVE with trailing bytes, dropped on arrival; the CANCEL
    // behind it shows when everything has been read.
    Bytes stream = p2p50(54, 105, Bytes(65535, 0));
    const Bytes cancel = p2p50(54, 108, {});
    stream.insert(stream.end(), cancel.begin(), cancel.end());
    send_peer(stream);
    int r = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{m_server, POLLIN, 0};
        ::poll(&p, 1, 200);
        r = m_session->recv_all(m_server);
        if (r < 0 || m_session->has_received_cmds())
            break;
    }
    EXPECT_EQ(0, r);
    EXPECT_EQ(1u, m_session->received_cmd_count());
    Bytes header;
    put32(header, 54);
    put32(header, 65537);
    EXPECT_EQ(-1, drive(header));
    EXPECT_EQ(P2PSessionError::kDecode, m_session->get_error_code());
}

// With speedup off and a one-byte limit, each allocation round gives one block. A second handshake
// must not run another round, so m_alloc_rounds stays the same.
TEST_F(P2PSessionTest, RepeatedHandshakeKeepsTheBlocksAlreadyGiven) {
    // One block a round, so a second choice would find another block to give.
    m_settings->speedup_mode_enabled = false;
    m_policy.max_upload_bytes = 1;
    connect_peer();
    ASSERT_EQ(1, handshake());
    skip_handshake_answer();
    const SeedFileInfo* file = m_catalogue->at(0);
    const int32_t rounds = file->m_alloc_rounds;
    EXPECT_GT(rounds, 0);
    ASSERT_EQ(1, handshake());
    EXPECT_EQ(rounds, file->m_alloc_rounds);
}

// NOT INTERESTED (104) takes effect as it is read and leaves no command queued.
TEST_F(P2PSessionTest, NotInterestedClearsTheFlagWithoutQueuing) {
    connect_peer();
    ASSERT_EQ(1, handshake());
    EXPECT_TRUE(m_session->is_interested());
    send_peer(p2p50(54, 104, {}));
    pollfd p{m_server, POLLIN, 0};
    ::poll(&p, 1, 2000);
    EXPECT_EQ(0, m_session->recv_all(m_server));
    EXPECT_FALSE(m_session->is_interested());
    EXPECT_FALSE(m_session->has_received_cmds());
}

// Stopping the pool means the first REQUEST never gets a result. From the following REQUEST,
// REQUEST, CANCEL, the CANCEL drops the two queued requests and keeps the one in flight, leaving
// 2.
TEST_F(P2PSessionTest, CancelRemovesQueuedRequestsButNotTheOneBeingServed) {
    // Requests stay queued, so the first one is "being served" for good.
    m_pool->request_stop();
    m_pool->join();
    connect_peer();
    ASSERT_EQ(1, handshake());
    send_peer(p2p50(54, 106, request_params(0, 4096)));
    pollfd p{m_server, POLLIN, 0};
    ::poll(&p, 1, 2000);
    ASSERT_EQ(0, m_session->recv_all(m_server));
    ASSERT_EQ(0, m_session->handle_requests());
    ASSERT_TRUE(m_session->is_waiting_sendfile_ret());
    Bytes more = p2p50(54, 106, request_params(4096, 4096));
    const Bytes second = p2p50(54, 106, request_params(8192, 4096));
    const Bytes cancel = p2p50(54, 108, {});
    more.insert(more.end(), second.begin(), second.end());
    more.insert(more.end(), cancel.begin(), cancel.end());
    send_peer(more);
    ::poll(&p, 1, 2000);
    ASSERT_EQ(0, m_session->recv_all(m_server));
    // The served REQUEST and the CANCEL, which is answered in its turn.
    EXPECT_EQ(2u, m_session->received_cmd_count());
}

// pub_first_time is set by the first REQUEST, not by the handshake. 10000 bytes in 4096-byte
// packets make 4096 + 4096 + 1808. A packet size of 3000 splits 5000 into 3000 + 2000. 15000 bytes
// in total.
TEST_F(P2PSessionTest, RequestsAreServedInPacketsWithExactData) {
    connect_peer();
    ASSERT_EQ(1, handshake());
    skip_handshake_answer();
    const SeedFileInfo* file = m_catalogue->at(0);
    EXPECT_EQ(0, file->m_pub_first_time);  // a handshake is no request
    const int64_t first = m_clock.now;
    EXPECT_EQ(1, drive(p2p50(54, 106, request_params(1000, 10000))));
    EXPECT_EQ((std::vector<uint32_t>{4096, 4096, 1808}), read_requestresps(1000, 10000));
    EXPECT_EQ(first, file->m_pub_first_time);
    EXPECT_EQ(first, file->m_pub_last_time);
    // The steady clock must follow the test clock, or the catalogue times would not move by 60.
    m_clock.now += 60;
    m_app_clock.set_steady_seconds(m_clock.now);
    EXPECT_EQ(1, drive(p2p50(54, 106, request_params(kFileSize - 5000, 5000, 3000))));
    EXPECT_EQ((std::vector<uint32_t>{3000, 2000}), read_requestresps(kFileSize - 5000, 5000));
    EXPECT_EQ(15000u, m_session->get_bytes_uploaded());
    EXPECT_EQ(15000u, m_stat.m_all.m_p2p50_uploaded);
    EXPECT_EQ(first, file->m_pub_first_time);
    EXPECT_EQ(first + 60, file->m_pub_last_time);
}

// The rejected ranges are: a start at the file size, one byte past the end, and a length that
// overflows 64 bits when added. Each closes the session with kFileGone.
TEST_F(P2PSessionTest, InvalidRequestRangesClose) {
    const uint64_t bad[][2] = {{kFileSize, 0}, {kFileSize - 10, 11}, {1, ~uint64_t(0)}};
    for (const auto& range : bad) {
        SCOPED_TRACE(range[0]);
        connect_peer();
        ASSERT_EQ(1, handshake());
        EXPECT_EQ(-1, drive(p2p50(54, 106, request_params(range[0], range[1]))));
        EXPECT_EQ(P2PSessionError::kFileGone, m_session->get_error_code());
    }
}

// Once a session has made a p2p50 handshake, a GET of the other family is refused with kFamily.
TEST_F(P2PSessionTest, ProtocolFamilyMismatchIsRefused) {
    connect_peer();
    ASSERT_EQ(1, handshake());
    EXPECT_EQ(-1, drive(get_cmd(1, 0, 100, kFileSize)));
    EXPECT_EQ(P2PSessionError::kFamily, m_session->get_error_code());
}

// The loopback peer's NAT type is known, so the GET is served at once. A request for 100000 bytes
// is cut to 65536, and that size is announced. No byte follows the data.
TEST_F(P2PSessionTest, GetSendsAtMost64KiBAndAnnouncesWhatItSends) {
    m_peers.nat[htonl(INADDR_LOOPBACK)] = 0;
    connect_peer();
    EXPECT_EQ(1, drive(get_cmd(77, 10, 100000, kFileSize)));
    const Bytes env = read_peer(32);
    ASSERT_EQ(32u, env.size());
    Bytes expected;
    put32(expected, 40);
    put32(expected, 77);
    put32(expected, 20);
    put32(expected, 7);
    expected.insert(expected.end(), {'G', 'E', 'T', 'R', 'E', 'S', 'P', 0});
    put64(expected, 65536);
    EXPECT_EQ(expected, env);
    const Bytes data = read_peer(65536);
    ASSERT_EQ(65536u, data.size());
    char extra;
    EXPECT_EQ(-1, ::recv(m_peer, &extra, 1, MSG_DONTWAIT));
    for (size_t i = 0; i < data.size(); ++i)
        ASSERT_EQ(pattern(10 + i), data[i]) << i;
    EXPECT_EQ("*", m_session->get_peer_id());
    EXPECT_EQ(m_clock.now, m_catalogue->at(0)->m_pub_last_time);
}

// With no NAT entry for the peer, the GET stays queued until set_nated gives the type; then
// handle_requests sends the 100 bytes.
TEST_F(P2PSessionTest, GetWaitsForTheNatTypeOfAnUnknownPeer) {
    connect_peer();
    EXPECT_EQ(1, drive(get_cmd(1, 0, 100, kFileSize)));
    EXPECT_TRUE(m_session->need_nat_probe());
    EXPECT_EQ(1u, m_session->received_cmd_count());
    m_session->set_nated(1);
    EXPECT_FALSE(m_session->need_nat_probe());
    EXPECT_EQ(0, m_session->handle_requests());
    while (m_session->is_waiting_sendfile_ret()) {
        SendFileResult r;
        ASSERT_TRUE(m_results.take(r));
        m_session->on_sendfile_result(r);
    }
    EXPECT_EQ(100u, m_session->get_bytes_uploaded());
}

TEST_F(P2PSessionTest, TransferResumesAfterTheSocketWouldBlock) {
    // Only the socket holds the transfer back here, not the total limit on a frozen clock.
    m_upload_settings.total_speed_max_kb = 0;
    // Small send and receive buffers make the socket fill long before 300000 bytes, forcing the
    // would-block path.
    const int small = 4096;
    connect_peer(small);
    ::setsockopt(m_server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ASSERT_EQ(1, handshake());
    skip_handshake_answer();
    send_peer(p2p50(54, 106, request_params(0, kFileSize, 16384)));
    pollfd p{m_server, POLLIN, 0};
    ::poll(&p, 1, 2000);
    ASSERT_EQ(0, m_session->recv_all(m_server));
    ASSERT_EQ(0, m_session->handle_requests());
    // Nobody reads yet: the pool fills the socket and stops with part of the data out.
    SendFileResult first;
    ASSERT_TRUE(m_results.take(first));
    ASSERT_EQ(0, first.m_result);
    ASSERT_EQ(0, m_session->on_sendfile_result(first));
    ASSERT_LT(m_session->get_bytes_uploaded(), kFileSize);

    std::vector<uint32_t> sizes;
    // The reader drains the peer's end in parallel. Each round waits for the socket to become
    // writable, resumes through on_fd_writable, and feeds the next pool result back in. The round
    // limit keeps a stuck transfer from looping forever.
    std::thread reader([&] { sizes = read_requestresps(0, kFileSize); });
    int r = 0;
    int rounds = 0;
    while (m_session->get_bytes_uploaded() < kFileSize && rounds++ < 10000) {
        pollfd w{m_server, POLLOUT, 0};
        ::poll(&w, 1, 2000);
        r = m_session->on_fd_writable();
        ASSERT_EQ(0, r);
        ASSERT_TRUE(m_session->is_waiting_sendfile_ret());
        SendFileResult next;
        ASSERT_TRUE(m_results.take(next));
        r = m_session->on_sendfile_result(next);
        ASSERT_GE(r, 0);
    }
    reader.join();
    EXPECT_GE(r, 1);
    EXPECT_EQ(kFileSize, m_session->get_bytes_uploaded());
    // 300000 = 18 * 16384 + 5088.
    ASSERT_EQ(19u, sizes.size());  // 18 packets of 16384 and the rest
    EXPECT_EQ(kFileSize - 18 * 16384, sizes.back());
}

TEST_F(P2PSessionTest, PerPeerSpeedCapPacesTransfersAndPostponesRequestsOf1024BytesOrMore) {
    // Dynamic configuration caps this file at 10 KB/s. The context is rebuilt so the new session
    // picks up the new configuration.
    m_dyna = std::make_unique<DynamicConfiguration>(
        m_dir.write("conf/distfiles.conf", "distfiles.upload.speed.max.kb=10\n"));
    m_dyna->add(m_path, true);
    make_context();
    m_app_clock.set_steady_us(1000000);
    connect_peer();
    ASSERT_EQ(1, handshake());
    skip_handshake_answer();
    // One request of 200000 bytes goes out at 10 KB/s: in grants, each resumed when the cap
    // allows it, the first a fiftieth of a second's worth.
    ASSERT_EQ(1, drive(p2p50(54, 106, request_params(0, 200000))));
    EXPECT_EQ(200000u, m_session->get_bytes_uploaded());
    // 200000 bytes at 10240 B/s take about 19.53 s. The first grant is sent without waiting, which
    // allows 20 ms less than that.
    EXPECT_GE(m_app_clock.steady_us(), 1000000u + 200000u * 1000000 / 10240 - 20000);
    read_requestresps(0, 200000);
    // Two seconds' worth beyond the cap: a request under 1024 bytes is not held back, but its
    // data waits for the debt to be repaid.
    uint64_t t = m_app_clock.steady_us();
    // 20480 bytes reported as sent add two seconds of debt at 10240 B/s, and they count toward
    // get_bytes_uploaded: 200000 + 20480 + 1023 = 221503.
    m_session->on_data_sent(0, 20480);
    EXPECT_EQ(1, drive(p2p50(54, 106, request_params(0, 1023))));
    EXPECT_FALSE(m_session->is_over_limit());
    EXPECT_EQ(221503u, m_session->get_bytes_uploaded());
    EXPECT_GE(m_app_clock.steady_us(), t + 2000000);
    read_requestresps(0, 1023);
    // One of 1024 bytes is held back until then.
    m_session->on_data_sent(0, 20480);
    EXPECT_EQ(1, drive(p2p50(54, 106, request_params(0, 1024))));
    EXPECT_TRUE(m_session->is_over_limit());
    EXPECT_EQ(1u, m_session->received_cmd_count());
    EXPECT_EQ(241983u, m_session->get_bytes_uploaded());
    EXPECT_EQ(1, m_session->on_timeout());
    EXPECT_TRUE(m_session->is_over_limit());
    t = m_app_clock.steady_us();
    m_app_clock.set_steady_us(t + 1900000);
    EXPECT_EQ(1, m_session->on_timeout());
    EXPECT_TRUE(m_session->is_over_limit());
    m_app_clock.set_steady_us(t + 2500000);
    EXPECT_EQ(0, m_session->on_timeout());  // handed to the pool
    EXPECT_FALSE(m_session->is_over_limit());
    SendFileResult last;
    ASSERT_TRUE(m_results.take(last));
    // 241983 + 1024 = 243007 once the held request is served.
    EXPECT_EQ(1, m_session->on_sendfile_result(last));
    EXPECT_EQ(243007u, m_session->get_bytes_uploaded());
}

// A session that served a GET is closed (-1) on its first timeout.
TEST_F(P2PSessionTest, IdleP2P40SessionIsClosedOnItsFirstTimeout) {
    m_peers.nat[htonl(INADDR_LOOPBACK)] = 0;
    connect_peer();
    ASSERT_EQ(1, drive(get_cmd(1, 0, 100, kFileSize)));
    EXPECT_EQ(-1, m_session->on_timeout());
}

// Calling update_seedfile_stat twice must decrement the file's and the process's session counts
// only once.
TEST_F(P2PSessionTest, SessionCountsAreGivenBackOnce) {
    connect_peer();
    ASSERT_EQ(1, handshake());
    SeedFileInfo* file = m_catalogue->at(0);
    EXPECT_EQ(1, file->m_stat.m_cur_p2p50_sessions);
    EXPECT_EQ(1, m_stat.m_all.m_cur_sessions);
    m_session->update_seedfile_stat();
    m_session->update_seedfile_stat();
    EXPECT_EQ(0, file->m_stat.m_cur_p2p50_sessions);
    EXPECT_EQ(0, m_stat.m_all.m_cur_sessions);
}

TEST_F(P2PSessionTest, SpeedLevelFollowsTheTotalWithA61SecondHysteresis) {
    m_upload_settings.total_speed_max_kb = 1000;
    connect_peer();
    m_session->on_data_sent(0, 1);
    // Makes the process-wide meter read `kb` KiB/s over five slots: the current slot is still
    // open at a whole second, so five slots of data span four seconds.
    auto load = [this](uint64_t kb) {
        m_clock.now += 100;
        m_app_clock.set_steady_seconds(m_clock.now);
        m_stat.m_all.m_upload_speed = AvgSpeedStat();
        for (int s = 4; s >= 0; --s) {
            m_stat.m_all.m_upload_speed.put(kb * 1024 * 4 / 5, (uint64_t(m_clock.now) - s) * 1000);
        }
    };
    uint32_t speed = 0;
    // At level 1, a total of three times the limit does not make this session sleep, and the level
    // stays at 1.
    load(3000);
    EXPECT_FALSE(m_session->check_speed_over_max(speed, nullptr));
    EXPECT_EQ(1, m_speed_level.get());
    // Sixty seconds later the level may not move; at sixty-one it may.
    m_clock.now += 60;
    m_app_clock.set_steady_seconds(m_clock.now);
    m_speed_level.set(2);
    EXPECT_EQ(1, m_speed_level.get());
    m_clock.now += 1;
    m_app_clock.set_steady_seconds(m_clock.now);
    m_speed_level.set(2);
    EXPECT_EQ(2, m_speed_level.get());
    // At level 2 every peer sleeps while the total stays over the limit and its slack.
    load(3000);
    EXPECT_TRUE(m_session->check_speed_over_max(speed, nullptr));
    // Within the slack (1000 +- 25) nothing changes; well below it the level comes down.
    load(1025);
    EXPECT_FALSE(m_session->check_speed_over_max(speed, nullptr));
    EXPECT_EQ(2, m_speed_level.get());
    load(975);
    EXPECT_FALSE(m_session->check_speed_over_max(speed, nullptr));
    EXPECT_EQ(2, m_speed_level.get());
    load(974);
    EXPECT_FALSE(m_session->check_speed_over_max(speed, nullptr));
    EXPECT_EQ(1, m_speed_level.get());
}

// The logger takes ownership through release(). The session keeps its own file's CID, so adding a
// smaller file, which takes index 0, must not change the CID written in the line.
TEST_F(P2PSessionTest, SessionLogNamesTheSessionsFileEvenAfterTheCatalogueMovedIt) {
    connect_peer();
    ASSERT_EQ(1, handshake());
    ASSERT_EQ(0, m_session->get_file_index());
    UploadSettings settings;
    settings.ignore_nocid_sessions = false;
    settings.session_log_file = m_dir.path() + "/p2p.log";
    P2PSessionLogger logger(settings, *m_catalogue, m_app_clock);
    ASSERT_TRUE(logger.add(m_session.release()));
    // A smaller file sorts first: index 0 now names another file.
    ASSERT_TRUE(m_catalogue->add_seedfile(
        test::make_record(m_dir.path() + "/films/b.rmvb", kFileSize - 1000, 0x77, 0x66, m_settings),
        false));
    logger.start();
    logger.request_stop();
    logger.join();
    std::ifstream in(logger.file_name(m_app_clock.wall_now()));
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("CID=" + hex_encode(test::make_id(kCid).data(), 20) + ","),
              std::string::npos)
        << text.str();
    EXPECT_EQ(text.str().find("CID=77"), std::string::npos) << text.str();
}
