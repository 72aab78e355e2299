// The peer drivers' own parts: frames taken from bytes as they trickle in, and a hold that
// gives up on a server that never answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "distpeer/IdlePeers.h"
#include "distpeer/PeerWire.h"

namespace tarn::peer {
namespace {

// Copies the string's characters byte for byte, for comparison with Frame::params.
std::vector<uint8_t> bytes(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

TEST(PeerWireTest, FramesAreTakenWholeHoweverTheBytesAreSplit) {
    // These are three p2p50 frames of different shapes: a short body, a 300-byte body with the tmp
    // flag set, and an empty body.
    const std::string first = frame_p2p50(54, kHandshakeRespId, "answer", false);
    const std::string second = frame_p2p50(53, kInterestedId, std::string(300, 'x'), true, 9);
    const std::string third = frame_p2p50(54, kKeepAliveId, "", false);
    const std::string stream = first + second + third;
    // Every split point from 0 to the full length is tried, including an empty first part and an
    // empty rest. This way each header and body gets cut at every byte.
    for (size_t split = 0; split <= stream.size(); ++split) {
        // What has arrived: the bytes up to `split`, then the rest.
        std::string inbox = stream.substr(0, split);
        std::vector<Frame> got;
        Frame f;
        std::string error;
        // The parser returns the bytes consumed, 0 when more bytes are needed, and -1 on bad data.
        // Each pass must therefore end on 0.
        auto take_all = [&] {
            long n;
            while ((n = take_p2p50_frame(reinterpret_cast<const uint8_t*>(inbox.data()),
                                         inbox.size(), f, error)) > 0) {
                got.push_back(f);
                // Consumed bytes are dropped so that the next call starts at a frame boundary.
                inbox.erase(0, static_cast<size_t>(n));
            }
            ASSERT_EQ(0, n) << error;
        };
        take_all();
        // The rest of the stream arrives, and whatever was held back from the first pass is
        // finished now.
        inbox += stream.substr(split);
        take_all();
        ASSERT_EQ(3u, got.size()) << "split at " << split;
        // All three frames were taken exactly, with no bytes left over.
        EXPECT_TRUE(inbox.empty());
        EXPECT_EQ(kHandshakeRespId, got[0].id);
        EXPECT_EQ(54u, got[0].version);
        EXPECT_EQ(bytes("answer"), got[0].params);
        // Only the second frame was built with the tmp flag, so only it must report tmp.
        EXPECT_TRUE(got[1].tmp);
        EXPECT_EQ(kInterestedId, got[1].id);
        EXPECT_EQ(53u, got[1].version);
        EXPECT_EQ(300u, got[1].params.size());
        EXPECT_FALSE(got[2].tmp);
        EXPECT_EQ(kKeepAliveId, got[2].id);
        EXPECT_TRUE(got[2].params.empty());
    }
}

TEST(PeerWireTest, BytesThatStartNoFrameAreRefused) {
    // Builds a 4-byte little-endian value. For example, 54 becomes the bytes 54, 0, 0, 0, which is
    // how the cases write the version and length words.
    auto le32 = [](uint32_t v) {
        std::string s;
        for (int i = 0; i < 4; ++i) {
            s.push_back(static_cast<char>(v >> (8 * i)));
        }
        return s;
    };
    const struct {
        const char* what;
        std::string data;
    } cases[] = {
        {"p2p40 framing", le32(40) + le32(1) + le32(3) + "GET"},
        {"no protocol version", le32(7) + le32(1) + "x"},
        {"p2p50 body without its id byte", le32(54) + le32(0) + "x"},
        {"body beyond any answer", le32(54) + le32(64u << 20) + "x"},
    };
    // Each case must return -1 with an error text, not 0. A 0 would mean the parser is still
    // waiting for more bytes.
    for (const auto& c : cases) {
        Frame f;
        std::string error;
        EXPECT_EQ(-1, take_p2p50_frame(reinterpret_cast<const uint8_t*>(c.data.data()),
                                       c.data.size(), f, error))
            << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
}

TEST(IdlePeersTest, HoldGivesUpOnAServerThatNeverAnswers) {
    // Connections complete in the backlog of a socket that is never accepted from.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 on loopback, so the kernel chooses the port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    // The backlog of 16 holds all four connections, but nothing ever accepts them or writes back.
    ASSERT_EQ(0, ::listen(listener, 16));

    // Four peers, two at a time, each given 300 ms for a handshake answer.
    HoldOptions o;
    o.peer.port = ntohs(addr.sin_port);
    o.peer.timeout_ms = 300;
    o.peers = 4;
    o.window = 2;
    bool ready = false;
    // The ready callback is expected to run even though no peer ever answered.
    const HoldResult r = hold_idle_peers(
        o, [&](const HoldResult&) { ready = true; }, nullptr);
    ::close(listener);
    EXPECT_TRUE(ready);
    // The test expects a connection that only reached the backlog not to count as connected or
    // answered.
    EXPECT_EQ(0, r.connected);
    EXPECT_EQ(0, r.answered);
    // The first error names the missing HANDSHAKERESP and the configured timeout.
    EXPECT_NE(std::string::npos, r.first_error.find("no HANDSHAKERESP within 300 ms"))
        << r.first_error;
}

}  // namespace
}  // namespace tarn::peer
