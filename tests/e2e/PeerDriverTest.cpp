// The peer drivers of the many-peers run against distnode: idle peers that one thread holds
// from several source addresses are sessions of those addresses, and downloads checked
// against the file stop at the first byte that differs, and a library load asks its ranges of
// each film over a connection of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "distpeer/IdlePeers.h"
#include "distpeer/LibraryLoad.h"
#include "distpeer/LoadRunner.h"
#include "support/DistnodeRun.h"
#include "support/DistnodeRunTest.h"

namespace tarn {
namespace {

using test::DistnodeRun;
using test::kRunUploadPort;
using test::SharedFile;

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

class PeerDriverTest : public test::DistnodeRunTest {
protected:
    void SetUp() override {
        DistnodeRunTest::SetUp();
        if (IsSkipped())
            return;
        std::string why;
        m_film = &m_run->share("film.rmvb", 300000, 11);
        m_other = &m_run->share("other.rmvb", 400000, 12);
        ASSERT_TRUE(m_run->start("distserver.event.mechanism=epoll\n", why)) << why;
    }

    peer::DownloadOptions peer_options() const {
        peer::DownloadOptions o;
        o.port = kRunUploadPort;
        std::memcpy(o.id, m_film->gcid, 20);
        o.size = m_film->size;
        o.packet = 65536;
        o.timeout_ms = 20000;
        return o;
    }

    const SharedFile* m_film = nullptr;
    const SharedFile* m_other = nullptr;
};

TEST_F(PeerDriverTest, IdlePeersArriveFromTheirSourceAddressesAndAreAnsweredAfterIdling) {
    peer::HoldOptions o;
    o.peer = peer_options();
    o.peers = 300;
    o.window = 32;
    ASSERT_TRUE(peer::parse_ipv4("127.0.0.2", o.source));
    o.sources = 3;
    int up = -1;
    const peer::HoldResult r = peer::hold_idle_peers(
        o, [&](const peer::HoldResult& ready) { up = ready.connected; }, nullptr);
    EXPECT_EQ(300, up);
    EXPECT_EQ(300, r.answered) << r.first_error;

    // The sessions end as the driver lets go; each is logged under its peer's own address,
    // and none as behind NAT, since each peer gave its source address as its own.
    const std::string log = m_run->wait_session_lines(300, std::chrono::seconds(30));
    for (const char* address : {"ip=127.0.0.2,", "ip=127.0.0.3,", "ip=127.0.0.4,"}) {
        EXPECT_EQ(100u, occurrences(log, address)) << address << "\n" << log;
    }
    EXPECT_EQ(300u, occurrences(log, "NAT=0,"));
}

TEST_F(PeerDriverTest, CheckedDownloadsFailAtTheFirstByteThatDiffersFromTheFile) {
    peer::DownloadOptions o = peer_options();
    o.expected = reinterpret_cast<const uint8_t*>(m_film->content.data());
    const peer::LoadResult good = peer::run_p2p_load(o, 4, 2);
    EXPECT_EQ(0, good.failed) << good.first_error;
    EXPECT_EQ(8 * m_film->size, good.bytes);

    std::string altered = m_film->content;
    altered[200001] = static_cast<char>(altered[200001] ^ 0x40);
    o.expected = reinterpret_cast<const uint8_t*>(altered.data());
    const peer::LoadResult bad = peer::run_p2p_load(o, 4, 1);
    EXPECT_EQ(4, bad.failed);
    EXPECT_EQ("data differs from the file at offset 200001", bad.first_error);
}

TEST_F(PeerDriverTest, LibraryLoadGetsEveryRangeWholeOverAConnectionPerFilm) {
    peer::LibraryLoadOptions o;
    o.peer = peer_options();
    for (const SharedFile* f : {m_film, m_other}) {
        peer::LibraryFilm film;
        std::memcpy(film.gcid, f->gcid, 20);
        film.size = f->size;
        o.films.push_back(film);
    }
    o.peers = 4;
    o.requests = 6;
    o.requests_per_session = 2;
    o.seed = 3;
    const peer::LibraryLoadResult r = peer::run_library_load(o);
    EXPECT_EQ(0, r.failed) << r.first_error;
    EXPECT_EQ(24u, r.requests);
    EXPECT_EQ(24u, r.latencies_ms.size());

    // The bytes of the ranges the seed picks (the last range of a film is short), each
    // answered whole.
    const peer::LibraryWorkload w({m_film->size, m_other->size}, o.peer.packet, o.skew);
    uint64_t expected = 0;
    for (int i = 0; i < o.peers; ++i) {
        auto rng = peer::LibraryWorkload::peer_rng(o.seed, i);
        for (int session = 0; session < 3; ++session) {
            const size_t film = w.pick_film(rng);
            expected += w.pick_range(film, rng).length + w.pick_range(film, rng).length;
        }
    }
    EXPECT_EQ(expected, r.bytes);
    // Three films a peer, each over a session of its own.
    const std::string log = m_run->wait_session_lines(12, std::chrono::seconds(30));
    EXPECT_EQ(12u, occurrences(log, "\n")) << log;
}

}  // namespace
}  // namespace tarn
