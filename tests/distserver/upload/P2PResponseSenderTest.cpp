// The response buffer of a peer connection: its capacity grows as the protocol says and never
// shrinks, while the bytes behind it are held only for a response on its way out.
#include "distserver/upload/P2PResponseSender.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/AppClock.h"
#include "distserver/upload/P2PFrameReader.h"
#include "distserver/upload/P2PSessionError.h"
#include "distserver/upload/SendFileThreadPool.h"
#include "distserver/upload/UploadSettings.h"
#include "support/CatalogueTestSupport.h"
#include "support/LogCapture.h"

using namespace tarn;

namespace {

// A response of `size` bytes whose content is numbered by `seed`, so each send is recognisable.
class Blob : public P2PCommand {
public:
    Blob(uint32_t size, uint8_t seed) : m_size(size), m_seed(seed) {}
    std::string name() const override { return "BLOB"; }
    uint8_t cmd_id() const override { return 250; }
    bool decode_parameters(const uint8_t*, uint32_t) override { return false; }
    uint32_t encoded_length() const override { return m_size; }
    bool encode(uint8_t* buffer, uint32_t& length) const override {
        if (length < m_size) {
            return false;
        }
        for (uint32_t i = 0; i < m_size; ++i) {
            buffer[i] = byte(i);
        }
        length = m_size;
        return true;
    }
    uint8_t byte(uint32_t i) const { return uint8_t(i * 13 + m_seed); }

private:
    uint32_t m_size;
    uint8_t m_seed;
};

class P2PResponseSenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        int pair[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair));
        m_server = pair[0];
        m_peer = pair[1];
        // Small buffers, so that a response of some kilobytes fills the connection.
        const int small = 4096;
        ::setsockopt(m_server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(m_peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    void TearDown() override {
        ::close(m_server);
        ::close(m_peer);
    }

    // Everything the peer can read now.
    std::vector<uint8_t> drain_peer() {
        std::vector<uint8_t> got;
        uint8_t buf[65536];
        ssize_t n;
        while ((n = ::recv(m_peer, buf, sizeof buf, 0)) > 0) {
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }

    // Sends `blob` whole (draining the peer's end while the socket is full) and checks that
    // the peer got exactly its bytes; returns the first result of send_response.
    int send_whole(P2PResponseSender& sender, Blob& blob) {
        int r = sender.send_response(blob);
        const int first = r;
        std::vector<uint8_t> got = drain_peer();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (r == 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd w{m_server, POLLOUT, 0};
            ::poll(&w, 1, 100);
            r = sender.send_response_remainder();
            const std::vector<uint8_t> more = drain_peer();
            got.insert(got.end(), more.begin(), more.end());
        }
        EXPECT_EQ(1, r);
        const std::vector<uint8_t> rest = drain_peer();
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ(blob.encoded_length(), got.size());
        for (uint32_t i = 0; i < got.size(); ++i) {
            if (got[i] != blob.byte(i)) {
                ADD_FAILURE() << "byte " << i << " differs";
                break;
            }
        }
        EXPECT_FALSE(sender.has_response_pending());
        return first;
    }

    int m_server = -1;
    int m_peer = -1;
    test::TestClock m_clock;
};

TEST_F(P2PResponseSenderTest, CapacityGrowsOnlyAndPartlySentResponsesStayWhole) {
    const AppClock& clock = m_clock.app;
    UploadSettings settings;
    SendFileThreadPool pool(
        settings, [](const SendFileResult&) {}, clock);
    P2PSessionError error;
    P2PFrameReader framing(m_server, error);
    P2PResponseSender sender(m_server, 0x0100007f, pool, framing, error);
    test::LogCapture log("P2PSession", log4cplus::INFO_LOG_LEVEL);

    Blob first(100, 1);
    EXPECT_EQ(1, send_whole(sender, first));
    EXPECT_EQ(0u, log.count("now response buffer size is")) << "the first 1024 bytes are not news";

    // Larger than the socket takes at once: the rest goes out on writable from the same bytes.
    Blob big(20000, 2);
    EXPECT_EQ(0, send_whole(sender, big));
    EXPECT_TRUE(log.contains("now response buffer size is 20224 (from 1024).")) << log.all();

    // Smaller responses, and one just above the first size, fit the capacity reached: no growth.
    Blob small(50, 3);
    EXPECT_EQ(1, send_whole(sender, small));
    Blob medium(1500, 4);
    send_whole(sender, medium);
    EXPECT_EQ(1u, log.count("now response buffer size is")) << log.all();

    Blob bigger(30000, 5);
    send_whole(sender, bigger);
    EXPECT_TRUE(log.contains("now response buffer size is 30208 (from 20224).")) << log.all();
}

}  // namespace
