// distnode on the epoll event server with far more peers at once than a select table holds:
// idle peers keep their sessions while others download, and every one of them is served.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "distpeer/PeerConnection.h"
#include "distpeer/PeerDownload.h"
#include "distpeer/PeerWire.h"
#include "distserver/catalogue/FileUtil.h"
#include "support/DistnodeRun.h"
#include "support/DistnodeRunTest.h"

namespace tarn {
namespace {

using namespace std::chrono;
using test::DistnodeRun;
using test::kRunUploadPort;

const auto kDeadline = seconds(30);
const char* const kPrlimit = "/usr/bin/prlimit";

class ManyPeersTest : public test::DistnodeRunTest {
protected:
    // `limit_files` > 0 starts distnode with that hard open-file limit.
    void start(const std::string& mechanism, int limit_files = 0) {
        DistnodeRun::Launch how;
        if (limit_files > 0) {
            how.under = {kPrlimit, "--nofile=" + std::to_string(limit_files), "--"};
        }
        std::string why;
        ASSERT_TRUE(m_run->start(
            std::string(test::kMediaFilesOnly) + "distserver.event.mechanism=" + mechanism + "\n",
            why, how))
            << why;
    }
};

// Reads frames until one with `id`: 1 found, 0 the server closed the connection first, -1 an
// error or a time-out.
int read_until(peer::PeerConnection& c, uint8_t id) {
    peer::Frame f;
    int r;
    while ((r = c.read_frame(f)) == 1) {
        if (f.id == id) {
            return 1;
        }
    }
    return r;
}

std::string film_content(size_t size) {
    std::string content(size, '\0');
    for (size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(i * 7 + i / 4096);
    }
    return content;
}

TEST_F(ManyPeersTest, EpollServesIdleAndDownloadingPeersFarBeyondSixtyFour) {
    constexpr int kIdle = 100;
    constexpr int kDownloading = 40;
    const std::string content = film_content(300000);
    const std::string film = m_run->tree().write("films/many.rmvb", content);
    uint8_t gcid[20];
    uint32_t len = 20, blocks = 0;
    ASSERT_EQ(0, FileUtil::calc_gcid(film, gcid, &len, &blocks));
    start("epoll");
    EXPECT_TRUE(m_run->node().wait_for_output("event server mechanism 'epoll': epoll", kDeadline));

    peer::HandshakeParams hs;
    std::memcpy(hs.gcid, gcid, 20);
    hs.file_size = content.size();
    std::vector<std::unique_ptr<peer::PeerConnection>> idle;
    for (int i = 0; i < kIdle; ++i) {
        auto c = std::make_unique<peer::PeerConnection>();
        std::string error;
        ASSERT_TRUE(c->connect("127.0.0.1", kRunUploadPort, 20000, error)) << i << ": " << error;
        ASSERT_TRUE(c->send_all(
            peer::frame_p2p50(54, peer::kHandshakeId, peer::handshake_params(hs, 54), false)));
        ASSERT_EQ(1, read_until(*c, peer::kHandshakeRespId)) << i << ": " << c->error();
        idle.push_back(std::move(c));
    }

    // Downloads while every idle session is still held open.
    std::vector<peer::DownloadResult> results(kDownloading);
    std::vector<std::string> paths(kDownloading);
    std::vector<std::thread> threads;
    for (int i = 0; i < kDownloading; ++i) {
        paths[i] = m_run->tree().path("got" + std::to_string(i));
        threads.emplace_back([&, i] {
            peer::DownloadOptions o;
            o.port = kRunUploadPort;
            std::memcpy(o.id, gcid, 20);
            o.size = content.size();
            o.packet = 16384;
            o.timeout_ms = 20000;
            o.peer_id = "DISTPEER" + std::to_string(10000000 + i);
            o.out_fd = ::open(paths[i].c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            results[i] = peer::download(o);
            ::close(o.out_fd);
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (int i = 0; i < kDownloading; ++i) {
        ASSERT_TRUE(results[i].ok) << i << ": " << results[i].error;
        EXPECT_EQ(content, m_run->tree().read("got" + std::to_string(i))) << i;
    }

    // Every idle peer still has its session and is answered.
    for (int i = 0; i < kIdle; ++i) {
        ASSERT_TRUE(idle[i]->send_all(peer::frame_p2p50(
            54, peer::kInterestedId, peer::interested_params(1, 1024, 2147483646), false)));
        EXPECT_EQ(1, read_until(*idle[i], peer::kInterestedRespId))
            << i << ": " << idle[i]->error();
    }
    EXPECT_TRUE(m_run->node().running());
}

TEST_F(ManyPeersTest, PeersBeyondTheOpenFileLimitAreTurnedAwayAndServiceGoesOn) {
    if (::access(kPrlimit, X_OK) != 0) {
        GTEST_SKIP() << "no " << kPrlimit;
    }
    constexpr int kPeers = 200;
    const std::string content = film_content(300000);
    const std::string film = m_run->tree().write("films/few.rmvb", content);
    uint8_t gcid[20];
    uint32_t len = 20, blocks = 0;
    ASSERT_EQ(0, FileUtil::calc_gcid(film, gcid, &len, &blocks));
    start("epoll", 128);

    peer::HandshakeParams hs;
    std::memcpy(hs.gcid, gcid, 20);
    hs.file_size = content.size();
    const std::string handshake =
        peer::frame_p2p50(54, peer::kHandshakeId, peer::handshake_params(hs, 54), false);
    std::vector<std::unique_ptr<peer::PeerConnection>> peers;
    // One peer first, answered before the crowd comes: the film is open then. Otherwise the
    // accepted crowd can take the last descriptor before any hand-shake is read, the film
    // cannot be opened, and every peer is (rightly) turned away.
    {
        auto first = std::make_unique<peer::PeerConnection>();
        std::string error;
        ASSERT_TRUE(first->connect("127.0.0.1", kRunUploadPort, 5000, error)) << error;
        first->send_all(handshake);
        ASSERT_EQ(1, read_until(*first, peer::kHandshakeRespId)) << first->error();
    }
    for (int i = 0; i < kPeers; ++i) {
        auto c = std::make_unique<peer::PeerConnection>();
        std::string error;
        // The backlog takes the connection whether or not distnode can accept it.
        ASSERT_TRUE(c->connect("127.0.0.1", kRunUploadPort, 5000, error)) << i << ": " << error;
        c->send_all(handshake);
        peers.push_back(std::move(c));
    }
    int served = 0, turned_away = 0;
    for (int i = 0; i < kPeers; ++i) {
        // Turned away: closed, or reset because the handshake was never read.
        const int r = read_until(*peers[i], peer::kHandshakeRespId);
        ASSERT_NE(peers[i]->error(), "timed out waiting for the server") << "peer " << i;
        (r == 1 ? served : turned_away) += 1;
    }
    EXPECT_GT(served, 0);
    EXPECT_GT(turned_away, 0) << "the limit was never reached";
    EXPECT_TRUE(m_run->node().wait_for_output("waiting peers closed at once", kDeadline));

    // Once the peers are gone, a new one is served in full.
    peers.clear();
    peer::DownloadOptions o;
    o.port = kRunUploadPort;
    std::memcpy(o.id, gcid, 20);
    o.size = content.size();
    o.packet = 65536;
    o.timeout_ms = 20000;
    const std::string path = m_run->tree().path("after");
    o.out_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    peer::DownloadResult r;
    for (int attempt = 0; attempt < 50 && !r.ok; ++attempt) {
        // Closed peers leave the server as it notices them; until then it may still be full.
        r = peer::download(o);
        if (!r.ok) {
            std::this_thread::sleep_for(milliseconds(100));
        }
    }
    ::close(o.out_fd);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(content, m_run->tree().read("after"));
    EXPECT_TRUE(m_run->node().running());
}

}  // namespace
}  // namespace tarn
