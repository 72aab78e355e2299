// distnode against peers that do not play by the rules: garbage, cut-off and absurdly long
// frames on every port, more connections than the select loop's table holds, peers that stall or
// trickle, peers that vanish while a send-file worker writes to them, and a stop under load.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "distpeer/PeerConnection.h"
#include "distpeer/PeerDownload.h"
#include "distpeer/PeerWire.h"
#include "support/DistnodeRun.h"
#include "support/DistnodeRunTest.h"

namespace tarn {
namespace {

using namespace std::chrono;
using test::DistnodeRun;
using test::kRunAdminPort;
using test::kRunMonitorPort;
using test::kRunUploadPort;
using test::RawLink;
using test::SharedFile;

// Upper bound in milliseconds for each download, connect and wait on the node.
constexpr int kWaitMs = 30000;

// Little-endian encoding: 0x01020304 becomes the bytes 04 03 02 01.
std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// Deterministic for a given seed, so a failing random case repeats on the next run; each byte is
// the low byte of one draw.
std::string random_bytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen());
    return s;
}

// A complete handshake frame for the file's gcid and size under the given 16-character peer id.
std::string handshake_frame(const SharedFile& f, const std::string& peer_id = "HOSTILEPEER00001") {
    peer::HandshakeParams hs;
    std::memcpy(hs.gcid, f.gcid, 20);
    hs.file_size = f.size;
    hs.peer_id = peer_id;
    return peer::frame_p2p50(54, peer::kHandshakeId, peer::handshake_params(hs, 54), false);
}

// Options for one whole download from the upload port, 64 KiB at a time.
peer::DownloadOptions download_options(const SharedFile& f) {
    peer::DownloadOptions o;
    o.port = kRunUploadPort;
    std::memcpy(o.id, f.gcid, 20);
    o.size = f.size;
    o.packet = 65536;
    o.timeout_ms = kWaitMs;
    return o;
}

// Downloads the whole file into memory; true when it arrived byte for byte.
bool downloads_intact(const SharedFile& f, const std::string& where) {
    // The file is unlinked at once, so it lives only through the descriptor and vanishes at the
    // close.
    char name[] = "/tmp/tarn-hostile-XXXXXX";
    const int fd = ::mkstemp(name);
    ::unlink(name);
    peer::DownloadOptions o = download_options(f);
    o.out_fd = fd;
    const peer::DownloadResult r = peer::download(o);
    std::string got(f.size, '\0');
    // Reads the whole size back from offset 0; a short read makes the result false.
    const bool read_back = ::pread(fd, got.data(), got.size(), 0) == static_cast<ssize_t>(f.size);
    ::close(fd);
    EXPECT_TRUE(r.ok) << where << ": " << r.error;
    return r.ok && read_back && got == f.content;
}

class HostilePeersTest : public test::DistnodeRunTest {
protected:
    // The nocid setting comes first and the caller's extra settings follow it.
    void start(const std::string& extra = "") {
        std::string why;
        ASSERT_TRUE(
            m_run->start("distserver.p2psession.log.ignore.nocid.sessions=0\n" + extra, why))
            << why;
    }
};

TEST_F(HostilePeersTest, GarbageOnEveryPortEndsOnlyThoseConnections) {
    const SharedFile& f = m_run->share("a.bin", 2000000, 1);
    // A 2 s read time-out lets the server end cut-off frames well within the 30 s waits.
    start("distserver.peer.read.timeout.ms=2000\n");
    const std::string hs = handshake_frame(f);
    struct Case {
        std::string name;
        uint16_t port;
        std::string bytes;
        // True for the cases whose connection the test expects the server itself to close.
        bool server_ends_it;  // false: only the peer's own close ends it
    };
    // Hand-made frames with absurd lengths or cut short; hs.substr keeps the first half of a valid
    // handshake.
    std::vector<Case> cases = {
        {"upload: body length 2^32-1", kRunUploadPort, le32(54) + le32(0xFFFFFFFFu), true},
        {"upload: p2p40 body length 2^31", kRunUploadPort, le32(40) + le32(0) + le32(0x80000000u),
         true},
        {"upload: tmp header, absurd length", kRunUploadPort,
         le32(0x80000000u) + le32(54) + std::string(9, '\x66') + le32(0xFFFFFFFEu), true},
        {"upload: handshake cut short", kRunUploadPort, hs.substr(0, hs.size() / 2), true},
        {"upload: handshake params cut short", kRunUploadPort,
         le32(54) + le32(6) + std::string("\x64\x01\0\0\0\x01", 6), true},
        {"admin: body length 2^32-1", kRunAdminPort,
         le32(10) + le32(0x4C27D9E5u) + le32(0) + le32(0xFFFFFFFFu), true},
        {"admin: header cut short", kRunAdminPort, le32(10) + le32(0x4C27D9E5u), true},
        {"monitor: body length 2^32-1", kRunMonitorPort, le32(0xFFFFFFFFu) + "\x7D", true},
        {"monitor: header cut short", kRunMonitorPort, std::string("\x02\0", 2), false},
    };
    // 6 seeds on 3 ports add 18 random cases of 64 + seed * 97 bytes, 161 for seed 1 up to 646 for
    // seed 6; the port is mixed into the seed so no two cases share bytes.
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        for (uint16_t port : {kRunUploadPort, kRunAdminPort, kRunMonitorPort}) {
            cases.push_back({"random " + std::to_string(seed) + " on " + std::to_string(port), port,
                             random_bytes(64 + seed * 97, seed * 7919u + port), false});
        }
    }
    // Every link stays open at once, so the server holds all of them while the good download runs.
    std::vector<std::unique_ptr<RawLink>> links;
    for (const Case& c : cases) {
        links.push_back(std::make_unique<RawLink>(c.port));
        ASSERT_TRUE(links.back()->connected()) << c.name;
        links.back()->send(c.bytes);
    }
    // While all of them hang on, a well-behaved peer is served.
    EXPECT_TRUE(downloads_intact(f, "beside the garbage"));
    for (size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].server_ends_it) {
            EXPECT_TRUE(links[i]->closed_by_server(kWaitMs)) << cases[i].name;
        }
    }
    // Clearing the vector closes every remaining link from the test's side.
    links.clear();
    ASSERT_TRUE(m_run->node().running());
    EXPECT_TRUE(downloads_intact(f, "after the garbage"));
    RawLink admin(kRunAdminPort);
    EXPECT_TRUE(admin.connected());
    RawLink monitor(kRunMonitorPort);
    EXPECT_TRUE(monitor.connected());
    EXPECT_EQ(0, m_run->stop());
}

// Waits until `links` settle into those the server closed and those it keeps; returns the
// number it closed.
size_t count_closed(std::vector<std::unique_ptr<RawLink>>& links, size_t at_least) {
    // One flag per link, so a closed link is counted once however many passes follow; a pass runs
    // every 20 ms until `at_least` closes or 30 s.
    std::vector<bool> closed(links.size(), false);
    size_t n = 0;
    const auto until = steady_clock::now() + milliseconds(kWaitMs);
    while (n < at_least && steady_clock::now() < until) {
        for (size_t i = 0; i < links.size(); ++i) {
            if (!closed[i] && links[i]->closed_by_server(0)) {
                closed[i] = true;
                ++n;
            }
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
    return n;
}

TEST_F(HostilePeersTest, TwoHundredConnectionsAgainstTheSixtyFourEntryTable) {
    const SharedFile& f = m_run->share("a.bin", 1000000, 2);
    // Select uses the fixed table; a 60 s read time-out keeps idle links from being closed by
    // time-out while the test counts.
    start("distserver.event.mechanism=select\ndistserver.peer.read.timeout.ms=60000\n");
    std::vector<std::unique_ptr<RawLink>> links;
    for (int i = 0; i < 200; ++i) {
        links.push_back(std::make_unique<RawLink>(kRunUploadPort));
        ASSERT_TRUE(links.back()->connected()) << i;
    }
    // The three listeners and the pipe hold four entries (a few more with optional ports
    // such as the metrics one): at most 60 peers fit.
    EXPECT_GE(count_closed(links, 140), 140u);
    // Give a late close the chance to show before counting what stays.
    std::this_thread::sleep_for(milliseconds(300));
    size_t open = 0;
    for (auto& l : links)
        open += l->still_open(0) ? 1 : 0;
    EXPECT_LE(open, 60u);
    // 56 allows up to four more entries taken by optional listeners.
    EXPECT_GE(open, 56u);
    EXPECT_TRUE(m_run->node().wait_for_output(
        "select event capacity is 64, but current max select index is 64", seconds(5)));
    {
        // A newcomer while the table is full is closed, not queued.
        RawLink refused(kRunUploadPort);
        EXPECT_TRUE(refused.closed_by_server(kWaitMs)) << "no room while the table is full";
    }
    links.clear();
    // The server notices the closes in its next pass; from then on a newcomer stays.
    const auto until = steady_clock::now() + milliseconds(kWaitMs);
    bool kept = false;
    while (!kept && steady_clock::now() < until) {
        RawLink probe(kRunUploadPort);
        // Each probe waits up to 300 ms for a close; one that stays open shows places are free
        // again.
        kept = !probe.closed_by_server(300);
    }
    EXPECT_TRUE(kept);
    EXPECT_TRUE(downloads_intact(f, "once they went"));
    EXPECT_EQ(0, m_run->stop());
}

TEST_F(HostilePeersTest, StalledAndTricklingPeersLoseTheirPlaceAtTheReadTimeout) {
    const SharedFile& f = m_run->share("a.bin", 1000000, 3);
    // Select and a 2 s read time-out, so the stalled and trickling links should all end within
    // seconds.
    start("distserver.event.mechanism=select\ndistserver.peer.read.timeout.ms=2000\n");
    std::vector<std::unique_ptr<RawLink>> stalled;
    // 58 stalled links and the two trickles fill the 60 places peers can have.
    for (int i = 0; i < 58; ++i) {
        stalled.push_back(std::make_unique<RawLink>(kRunUploadPort));
        stalled.back()->send(std::string("\x36\0", 2));
    }
    // The last two free entries go to a peer and an admin client that send a command one byte
    // at a time, never pausing as long as the read time-out.
    struct Trickle {
        std::unique_ptr<RawLink> link;
        std::string bytes;
        std::atomic<size_t> sent{0};
    };
    Trickle trickles[2];
    trickles[0].link = std::make_unique<RawLink>(kRunUploadPort);
    trickles[0].bytes = handshake_frame(f);
    trickles[1].link = std::make_unique<RawLink>(kRunAdminPort);
    // 16 bytes of header and a 60-byte body make 76 bytes; at one byte per 500 ms that takes 38 s.
    trickles[1].bytes = le32(10) + le32(0x4C27D9E5u) + le32(0) + le32(60) + std::string(60, '\x01');
    std::atomic<bool> trickling{true};
    std::vector<std::thread> drips;
    for (Trickle& t : trickles) {
        // Each thread sends one byte every 500 ms and stops when a send fails or `trickling` is
        // cleared.
        drips.emplace_back([&t, &trickling] {
            for (size_t i = 0; i < t.bytes.size() && trickling; ++i) {
                if (!t.link->send(t.bytes.substr(i, 1)))
                    break;
                // The count of bytes sent, checked after the join to show the command never
                // completed.
                t.sent = i + 1;
                std::this_thread::sleep_for(milliseconds(500));
            }
        });
    }
    // With all 60 places taken, this link should be refused.
    RawLink refused(kRunUploadPort);
    EXPECT_TRUE(refused.closed_by_server(kWaitMs));

    for (auto& l : stalled)
        EXPECT_TRUE(l->closed_by_server(kWaitMs));
    for (Trickle& t : trickles)
        EXPECT_TRUE(t.link->closed_by_server(kWaitMs));
    trickling = false;
    for (std::thread& d : drips)
        d.join();
    // At this pace the commands take 40 s and more; the read time-out ended them long before.
    for (Trickle& t : trickles)
        EXPECT_LT(t.sent.load(), t.bytes.size());
    EXPECT_TRUE(downloads_intact(f, "after the slow peers"));
    EXPECT_EQ(0, m_run->stop());
}

// Hand-shakes, asks for `length` bytes from `offset` and returns the connection once the first
// answer bytes arrived; null when the server did not get that far.
std::unique_ptr<peer::PeerConnection> request_and_start_reading(const SharedFile& f, int n,
                                                                uint64_t offset, uint64_t length) {
    auto c = std::make_unique<peer::PeerConnection>();
    std::string error;
    int small = 4096;
    if (!c->connect("127.0.0.1", kRunUploadPort, kWaitMs, error)) {
        return nullptr;
    }
    ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    char id[17];
    // 13 letters and three digits fill the 16-character peer id; the 17th byte holds the
    // terminating NUL.
    std::snprintf(id, sizeof id, "VANISHINGPEER%03d", n);
    peer::Frame frame;
    if (!c->send_all(handshake_frame(f, id))) {
        return nullptr;
    }
    do {
        // Frames of other ids are skipped; any result other than 1 from read_frame ends with null.
        if (c->read_frame(frame) != 1)
            return nullptr;
    } while (frame.id != peer::kHandshakeRespId);
    if (!c->send_all(peer::frame_p2p50(54, peer::kInterestedId,
                                       peer::interested_params(1, 1024, 2147483646), false))) {
        return nullptr;
    }
    do {
        if (c->read_frame(frame) != 1)
            return nullptr;
    } while (frame.id != peer::kInterestedRespId);
    if (!c->send_all(peer::frame_p2p50(54, peer::kRequestId,
                                       peer::request_params(offset, length, 1 << 20), false))) {
        return nullptr;
    }
    uint8_t some[100];
    // 100 bytes arriving show the server began sending the range.
    return c->read_exact(some, sizeof some) ? std::move(c) : nullptr;
}

TEST_F(HostilePeersTest, PeersVanishingWhileAWorkerWritesToThem) {
    const SharedFile& f = m_run->share("big.bin", 24000000, 4);
    start("distserver.sendfile.thread.number=2\n");
    constexpr int kPeers = 16;
    std::vector<std::unique_ptr<peer::PeerConnection>> peers;
    for (int i = 0; i < kPeers; ++i) {
        // Peer i asks 8000000 bytes from (i % 4) * 4000000: i=0 from 0, i=3 from 12000000 up to
        // 20000000, all inside the 24000000-byte file.
        peers.push_back(request_and_start_reading(f, i, (i % 4) * 4000000u, 8000000));
        ASSERT_NE(nullptr, peers.back()) << "peer " << i;
    }
    // Every worker now writes into a full receive buffer; the peers go without a word, half
    // with a reset.
    for (int i = 0; i < kPeers; ++i) {
        if (i % 2 == 0) {
            // Linger on with a zero time makes the close send a reset; the odd peers close in the
            // normal way.
            linger l{1, 0};
            ::setsockopt(peers[i]->fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        peers[i]->close();
    }
    EXPECT_TRUE(downloads_intact(f, "after the peers vanished"));
    // The 16 vanished peers plus the download above make kPeers + 1 session lines.
    const std::string log = m_run->wait_session_lines(kPeers + 1, milliseconds(kWaitMs));
    for (int i = 0; i < kPeers; ++i) {
        char id[17];
        std::snprintf(id, sizeof id, "VANISHINGPEER%03d", i);
        EXPECT_NE(std::string::npos, log.find(std::string("pid=") + id)) << log;
    }
    EXPECT_EQ(0, m_run->stop());
}

TEST_F(HostilePeersTest, StopUnderLoadWritesEverySessionLine) {
    const SharedFile& f = m_run->share("big.bin", 30000000, 5);
    start();
    constexpr int kPeers = 8;
    std::atomic<int> receiving{0};
    std::vector<std::thread> downloads;
    for (int i = 0; i < kPeers; ++i) {
        downloads.emplace_back([&, i] {
            peer::DownloadOptions o = download_options(f);
            o.packet = 16384;
            // 15 characters plus the digit i % 10 make a 16-character peer id.
            o.peer_id = "LOADEDPEER00000" + std::to_string(i % 10);
            bool counted = false;
            // Counts each download once, when its first bytes arrive.
            o.progress = [&](uint64_t, uint64_t) {
                if (!counted) {
                    counted = true;
                    ++receiving;
                }
            };
            peer::download(o);
        });
    }
    const auto until = steady_clock::now() + milliseconds(kWaitMs);
    // The stop only comes once all 8 downloads are receiving, so it lands under full load.
    while (receiving < kPeers && steady_clock::now() < until)
        std::this_thread::sleep_for(milliseconds(10));
    ASSERT_EQ(kPeers, receiving.load());
    EXPECT_EQ(0, m_run->stop());
    for (std::thread& t : downloads)
        t.join();
    const std::string log = m_run->session_log();
    // One session line for each of the 8 downloads cut by the stop.
    EXPECT_EQ(kPeers, std::count(log.begin(), log.end(), '\n')) << log;
    const std::string out = m_run->node().stdout_text();
    EXPECT_NE(std::string::npos, out.find("stoped 10")) << out;
}

}  // namespace
}  // namespace tarn
