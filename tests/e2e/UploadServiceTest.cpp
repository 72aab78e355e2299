// distnode's upload port as peers see it: files downloaded through every framing, refusals,
// malformed and idle peers, per-peer speed limits, the session log and the NAT probe.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/Text.h"
#include "distpeer/PeerConnection.h"
#include "distpeer/PeerDownload.h"
#include "distpeer/PeerWire.h"
#include "distserver/catalogue/FileUtil.h"
#include "support/DistnodeRun.h"
#include "support/DistnodeRunTest.h"
#include "support/TempDir.h"

namespace tarn {
namespace {

using namespace std::chrono;
using test::DistnodeRun;
using test::kRunUploadPort;
using test::ProgramProcess;
using test::SharedFile;

const auto kDeadline = seconds(30);

class UploadServiceTest : public test::DistnodeRunTest {
protected:
    void start(const std::string& extra_config = "") {
        std::string why;
        ASSERT_TRUE(m_run->start(extra_config + test::kMediaFilesOnly, why)) << why;
    }

    peer::DownloadOptions options(const SharedFile& f) const {
        peer::DownloadOptions o;
        o.port = kRunUploadPort;
        std::memcpy(o.id, f.gcid, 20);
        o.size = f.content.size();
        o.packet = 65536;
        o.timeout_ms = 20000;
        return o;
    }

    // Downloads into a file of the tree and returns what arrived ("" on failure).
    std::string fetch(peer::DownloadOptions o, const std::string& name,
                      peer::DownloadResult* result = nullptr) {
        const std::string path = m_run->tree().path(name);
        o.out_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        const peer::DownloadResult r = peer::download(o);
        ::close(o.out_fd);
        if (result != nullptr) {
            *result = r;
        }
        EXPECT_TRUE(r.ok) << name << ": " << r.error;
        return r.ok ? test::read_whole_file(path) : std::string();
    }

    std::unique_ptr<peer::PeerConnection> connect() const {
        auto c = std::make_unique<peer::PeerConnection>();
        std::string error;
        EXPECT_TRUE(c->connect("127.0.0.1", kRunUploadPort, 20000, error)) << error;
        return c;
    }
    static std::string handshake(const SharedFile& f, uint32_t version = 54) {
        peer::HandshakeParams hs;
        std::memcpy(hs.gcid, f.gcid, 20);
        hs.file_size = f.content.size();
        return peer::frame_p2p50(version, peer::kHandshakeId, peer::handshake_params(hs, version),
                                 false);
    }
    // Reads frames until one with `id`; false when the connection ends first.
    static bool read_until(peer::PeerConnection& c, uint8_t id, peer::Frame& f) {
        while (c.read_frame(f) == 1) {
            if (f.id == id) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(UploadServiceTest, FileArrivesByteIdenticalThroughEveryFraming) {
    const SharedFile& f = m_run->share("a.rmvb", 1500000, 1);
    start();
    struct Case {
        const char* name;
        bool p2p40;
        bool tmp;
        uint32_t version;
    };
    const Case cases[] = {
        {"p2p50-v50", false, false, 50}, {"p2p50-v51", false, false, 51},
        {"p2p50-v52", false, false, 52}, {"p2p50-v53", false, false, 53},
        {"p2p50-v54", false, false, 54}, {"tmp-v54", false, true, 54},
        {"tmp-v51", false, true, 51},    {"p2p40-get", true, false, 40},
    };
    for (const Case& c : cases) {
        peer::DownloadOptions o = options(f);
        o.p2p40 = c.p2p40;
        o.tmp_protocol = c.tmp;
        o.version = c.version;
        if (c.p2p40) {
            std::memcpy(o.id, f.cid, 20);
        }
        o.pipeline = c.version < 54 ? 1 : 4;
        const std::string got = fetch(o, std::string("out-") + c.name);
        EXPECT_TRUE(got == f.content) << c.name << ": " << got.size() << " bytes";
    }
}

TEST_F(UploadServiceTest, DistpeerVerifiesTheDownloadAgainstTheXcidFile) {
    const SharedFile& f = m_run->share("a.rmvb", 1200000, 2);
    start();
    const std::string xcid =
        FileUtil::side_file_path(m_run->tree().path("sysfile/"), f.path, ".xcid");
    ProgramProcess peer;
    ASSERT_TRUE(peer.start(
        DISTPEER_PATH,
        {"get", "127.0.0.1:" + std::to_string(kRunUploadPort), hex_encode(f.gcid, 20),
         std::to_string(f.content.size()), "-o", m_run->tree().path("out.rmvb"), "--xcid", xcid},
        m_run->tree().root(), {}, m_run->tree().path("distpeer")));
    ASSERT_TRUE(peer.wait_exit(kDeadline));
    EXPECT_EQ(0, peer.exit_code()) << peer.stderr_text();
    EXPECT_NE(peer.stdout_text().find("verified every BCID and the GCID"), std::string::npos);
    EXPECT_TRUE(test::read_whole_file(m_run->tree().path("out.rmvb")) == f.content);
}

TEST_F(UploadServiceTest, TwoPeersOnTwoFilesAtOnce) {
    const SharedFile& a = m_run->share("a.rmvb", 2000000, 3);
    const SharedFile& b = m_run->share("b.rmvb", 1700000, 4);
    start();
    std::string got_a, got_b;
    std::thread t([&] { got_a = fetch(options(a), "out-a"); });
    got_b = fetch(options(b), "out-b");
    t.join();
    EXPECT_TRUE(got_a == a.content);
    EXPECT_TRUE(got_b == b.content);
}

TEST_F(UploadServiceTest, CancelAnsweredAndTheConnectionGoesOn) {
    const SharedFile& f = m_run->share("a.rmvb", 2000000, 5);
    start();
    auto c = connect();
    peer::Frame frame;
    ASSERT_TRUE(c->send_all(handshake(f)));
    ASSERT_TRUE(read_until(*c, peer::kHandshakeRespId, frame));
    ASSERT_TRUE(c->send_all(
        peer::frame_p2p50(54, peer::kInterestedId, peer::interested_params(1, 1024, 1000), false)));
    ASSERT_TRUE(read_until(*c, peer::kInterestedRespId, frame));
    std::string burst;
    for (uint64_t i = 0; i < 16; ++i) {
        burst += peer::frame_p2p50(54, peer::kRequestId,
                                   peer::request_params(i * 65536, 65536, 65536), false);
    }
    burst += peer::frame_p2p50(54, peer::kCancelId, "", false);
    ASSERT_TRUE(c->send_all(burst));
    int data_responses = 0;
    while (c->read_frame(frame) == 1 && frame.id != peer::kCancelRespId) {
        data_responses += frame.id == peer::kRequestRespId;
    }
    ASSERT_EQ(frame.id, peer::kCancelRespId) << c->error();
    EXPECT_LE(data_responses, 16);
    // Still served after the cancel.
    ASSERT_TRUE(c->send_all(
        peer::frame_p2p50(54, peer::kRequestId, peer::request_params(65536, 1000, 65536), false)));
    ASSERT_TRUE(read_until(*c, peer::kRequestRespId, frame));
    peer::RequestResp resp;
    ASSERT_TRUE(peer::parse_requestresp(frame, resp));
    EXPECT_EQ(resp.offset, 65536u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame.params.data() + resp.data_offset),
                          resp.data_length),
              f.content.substr(65536, 1000));
}

TEST_F(UploadServiceTest, UnknownFileAnswered102AndClosed) {
    const SharedFile& f = m_run->share("a.rmvb", 1000000, 6);
    start();
    SharedFile unknown = f;
    unknown.gcid[0] ^= 0xFF;
    auto c = connect();
    ASSERT_TRUE(c->send_all(handshake(unknown)));
    peer::Frame frame;
    ASSERT_TRUE(read_until(*c, peer::kHandshakeRespId, frame));
    peer::HandshakeResp resp;
    ASSERT_TRUE(peer::parse_handshakeresp(frame, resp));
    EXPECT_EQ(resp.result, 102);
    EXPECT_EQ(c->read_frame(frame), 0) << "connection still open";
}

TEST_F(UploadServiceTest, ClientVersion45000AnsweredUnknown) {
    const SharedFile& f = m_run->share("a.rmvb", 1000000, 7);
    start();
    peer::DownloadOptions o = options(f);
    o.client_version = 45000;
    const peer::DownloadResult r = peer::download(o);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.got_unknown) << r.error;
}

TEST_F(UploadServiceTest, PeerRefusedThreeTimesIsAllowedOnTheFourth) {
    const SharedFile& f = m_run->share("a.rmvb", 1000000, 8);
    start();
    const uint64_t size = f.content.size();
    {
        // Twice the file in one session is more than the 1.2 times a peer may take: the
        // request past that ends the session and puts the peer on the refused list.
        auto c = connect();
        peer::Frame frame;
        ASSERT_TRUE(c->send_all(handshake(f)));
        ASSERT_TRUE(read_until(*c, peer::kHandshakeRespId, frame));
        ASSERT_TRUE(c->send_all(peer::frame_p2p50(54, peer::kInterestedId,
                                                  peer::interested_params(1, 1024, 1000), false)));
        ASSERT_TRUE(read_until(*c, peer::kInterestedRespId, frame));
        bool closed = false;
        for (uint64_t pos = 0; pos < 2 * size && !closed; pos += 100000) {
            const uint64_t at = pos % size;
            const uint64_t n = std::min<uint64_t>(100000, size - at);
            ASSERT_TRUE(c->send_all(
                peer::frame_p2p50(54, peer::kRequestId, peer::request_params(at, n, n), false)));
            closed = !read_until(*c, peer::kRequestRespId, frame);
        }
        ASSERT_TRUE(closed) << "never refused";
    }
    for (int attempt = 1; attempt <= 4; ++attempt) {
        auto c = connect();
        peer::Frame frame;
        ASSERT_TRUE(c->send_all(handshake(f)));
        const bool answered = read_until(*c, peer::kHandshakeRespId, frame);
        EXPECT_EQ(answered, attempt == 4) << "attempt " << attempt;
    }
}

TEST_F(UploadServiceTest, OversizedBodyClosesOnlyThatConnection) {
    const SharedFile& f = m_run->share("a.rmvb", 1000000, 9);
    start();
    auto good = connect();
    peer::Frame frame;
    ASSERT_TRUE(good->send_all(handshake(f)));
    ASSERT_TRUE(read_until(*good, peer::kHandshakeRespId, frame));

    auto bad = connect();
    std::string header("\x36\0\0\0\x01\0\x01\0", 8);  // version 54, body length 65537
    ASSERT_TRUE(bad->send_all(header));
    EXPECT_EQ(bad->read_frame(frame), 0) << bad->error();

    ASSERT_TRUE(good->send_all(
        peer::frame_p2p50(54, peer::kRequestId, peer::request_params(0, 5000, 5000), false)));
    ASSERT_TRUE(read_until(*good, peer::kRequestRespId, frame));
    peer::RequestResp resp;
    ASSERT_TRUE(peer::parse_requestresp(frame, resp));
    EXPECT_EQ(resp.data_length, 5000u);
}

TEST_F(UploadServiceTest, IdlePeerClosedAfterTheReadTimeout) {
    m_run->share("a.rmvb", 1000000, 10);
    start(
        "distserver.peer.read.timeout.ms=1000\n"
        "distserver.p2psession.log.ignore.nocid.sessions=0\n");
    auto c = connect();
    const auto begun = steady_clock::now();
    peer::Frame frame;
    EXPECT_EQ(c->read_frame(frame), 0) << c->error();
    EXPECT_LT(steady_clock::now() - begun, seconds(15));
    const std::string log = m_run->wait_session_lines(1, kDeadline);
    EXPECT_NE(log.find(", exit=-1\n"), std::string::npos) << log;
}

TEST_F(UploadServiceTest, SessionLogHasOneLinePerFinishedSession) {
    const SharedFile& f = m_run->share("a.rmvb", 1000000, 11);
    start("distserver.p2psession.log.ignore.nocid.sessions=1\n");
    for (int i = 0; i < 2; ++i) {
        peer::DownloadOptions o = options(f);
        o.peer_id = "SESSIONLOGPEER0" + std::to_string(i);
        ASSERT_TRUE(fetch(o, "out") == f.content);
    }
    const std::string log = m_run->wait_session_lines(2, kDeadline);
    std::istringstream lines(log);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        ++n;
        EXPECT_NE(line.find(" - ip=127.0.0.1, pid=SESSIONLOGPEER0"), std::string::npos) << line;
        EXPECT_NE(
            line.find(", ver=54, t_ver=50000, NAT=0, CID=" + hex_encode(f.cid, 20) + ", time="),
            std::string::npos)
            << line;
        EXPECT_NE(line.find(", up=1000000(100%), up_speed="), std::string::npos) << line;
        EXPECT_NE(line.find(", down_speed="), std::string::npos) << line;
    }
    EXPECT_EQ(n, 2) << log;
}

// Bytes a peer capped at `cap_kib` KiB/s can receive over `seconds`: the server lets its next
// request through only while the peer has not taken more than the cap has given it since its
// first request, with at most one second's worth saved up; so the cap over that time, one
// second more, the request let through last, and the requests the peer already had in
// flight when the measuring began.
double capped_bound(double seconds, uint32_t cap_kib, uint32_t request, int pipeline) {
    const double cap = cap_kib * 1024.0;
    return (seconds + 1) * cap + (pipeline + 1) * double(request);
}

// A peer capped by its file's setting gets no more than its cap allows, while a peer of
// another file downloads at full speed beside it.
TEST_F(UploadServiceTest, PerPeerCapBoundsWhatThatPeerReceives) {
    constexpr size_t kSize = 40000000;
    constexpr uint32_t kCapKiB = 1024;
    m_run->tree().write("films/limited/distfiles.conf",
                        "distfiles.upload.speed.max.kb=" + std::to_string(kCapKiB) + "\n");
    const SharedFile& limited = m_run->share("limited/a.rmvb", kSize, 13);
    const SharedFile& unlimited = m_run->share("free/b.rmvb", kSize, 14);
    start();
    std::atomic<uint64_t> limited_bytes{0};
    peer::DownloadOptions lo = options(limited);
    lo.progress = [&](uint64_t done, uint64_t) { limited_bytes = done; };
    lo.timeout_ms = 60000;
    // Ended by the server's stop, at the end of the test or when an assertion gives up.
    std::thread slow([&] { peer::download(lo); });
    struct StopServer {
        ProgramProcess& node;
        std::thread& peer;
        void now() {
            if (peer.joinable()) {
                node.signal(SIGTERM);
                peer.join();
            }
        }
        ~StopServer() { now(); }
    } stop{m_run->node(), slow};
    // From the first time the peer is held back, every later request of it is measured.
    ASSERT_TRUE(m_run->node().wait_for_output(") over limit.", kDeadline))
        << m_run->node().stdout_text();
    const auto t1 = steady_clock::now();
    const uint64_t b1 = limited_bytes;
    ASSERT_LT(b1, kSize) << "the capped peer finished before the cap took hold";
    // No burst before the cap holds: at most the requests the peer had asked for at once.
    EXPECT_LE(double(b1), double(lo.pipeline + 1) * lo.packet + kCapKiB * 1024.0);

    peer::DownloadOptions o = options(unlimited);
    o.peer_id = "DISTPEER00000002";
    const std::string got = fetch(o, "out-free");
    const auto until = t1 + seconds(5);
    if (steady_clock::now() < until) {
        std::this_thread::sleep_for(until - steady_clock::now());  // the measuring window
    }
    const uint64_t b2 = limited_bytes;
    const double elapsed = duration<double>(steady_clock::now() - t1).count();
    stop.now();
    EXPECT_TRUE(got == unlimited.content);
    EXPECT_LE(double(b2 - b1), capped_bound(elapsed, kCapKiB, lo.packet, lo.pipeline))
        << "capped peer got " << b2 - b1 << " bytes in " << elapsed << " s";
}

// The cap holds inside one request: a peer asking for a whole film in one REQUEST of one
// packet gets it at the cap, not at the speed of the link, and byte for byte. Only a lower
// bound on the time, which a loaded machine cannot break.
TEST_F(UploadServiceTest, PerPeerCapHoldsInsideOneLargeRequest) {
    constexpr size_t kSize = 8388608;
    constexpr uint32_t kCapKiB = 2000;
    m_run->tree().write("films/limited/distfiles.conf",
                        "distfiles.upload.speed.max.kb=" + std::to_string(kCapKiB) + "\n");
    const SharedFile& film = m_run->share("limited/a.rmvb", kSize, 15);
    start();
    peer::DownloadOptions o = options(film);
    o.packet = kSize;
    o.pipeline = 1;
    o.timeout_ms = 60000;
    const auto t0 = steady_clock::now();
    const std::string got = fetch(o, "out-one-request");
    const double elapsed = duration<double>(steady_clock::now() - t0).count();
    EXPECT_TRUE(got == film.content);
    // 4.1 s at the cap, less the first grant of a fiftieth of a second.
    EXPECT_GE(elapsed, 3.9) << "8 MiB in one request under " << kCapKiB << " KB/s";
}

// The probe follows a GET of the older protocol, which names no internal address.
TEST_F(UploadServiceTest, NatProbeOutcomes) {
    const SharedFile& f = m_run->share("a.rmvb", 300000, 12);
    start();
    peer::DownloadOptions o = options(f);
    o.p2p40 = true;
    std::memcpy(o.id, f.cid, 20);
    ASSERT_TRUE(fetch(o, "out-nated") == f.content);
    EXPECT_TRUE(
        m_run->node().wait_for_output("port 3077 error, its NAT type is NATED.", kDeadline));

    ASSERT_NE(-1, m_run->stop(kDeadline));
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(3077);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, ::listen(listener, 4));
    start();
    ASSERT_TRUE(fetch(o, "out-open") == f.content);
    EXPECT_TRUE(m_run->node().wait_for_output(
        "connect 127.0.0.1:3077 successfully, its NAT type is NON-NATED.", kDeadline));
    ::close(listener);
}

}  // namespace
}  // namespace tarn
