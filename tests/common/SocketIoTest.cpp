/*
 * Checks the socket helpers against real descriptors: a UNIX stream pair for the blocking and
 * non-blocking send and receive calls, and a loopback TCP listener for connect_to and the address
 * queries. The SocketPair fixture owns both ends and lets a test close one side early to act as a
 * departed peer. close_side sets the slot to -1 so TearDown does not close it a second time.
 * recv_exact reports 1 when the buffer is filled, 0 on a closed peer and -1 on error.
 */
#include "common/SocketIo.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <cstring>

#include <string>
#include <thread>
#include <vector>

using namespace tarn;

namespace {

TEST(SocketIo, IpToStringPrintsNetworkOrderFirstByteFirst) {
    const uint8_t bytes[4] = {192, 168, 1, 20};
    uint32_t address;
    // Copying the bytes keeps them in memory order, so address holds network order on any host and
    // ip_to_string must print 192 first.
    std::memcpy(&address, bytes, 4);
    EXPECT_EQ(ip_to_string(address), "192.168.1.20");
    EXPECT_EQ(ip_to_string(0xFFFFFFFFu), "255.255.255.255");
}

TEST(SocketIo, ResolveHost) {
    EXPECT_EQ(resolve_host("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(resolve_host("localhost"), "127.0.0.1");
    EXPECT_EQ(resolve_host(""), "");
}

// A connected stream socket pair, closed at the end of the test.
class SocketPair : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, m_fd), 0); }
    void TearDown() override {
        close_side(0);
        close_side(1);
    }
    void close_side(int i) {
        if (m_fd[i] >= 0)
            ::close(m_fd[i]);
        m_fd[i] = -1;
    }
    int m_fd[2] = {-1, -1};
};

TEST_F(SocketPair, SendAllAndRecvExact) {
    // Far more than the pair buffers, so the sender has to wait for the reader.
    std::string data(200000, 'd');
    std::string got(data.size(), '\0');
    int rc = -2;
    // recv_exact runs on its own thread because send_all blocks until the reader drains the pair;
    // rc starts at -2 so a reader that never assigned it shows up in the check.
    std::thread reader([&] { rc = recv_exact(m_fd[1], got.data(), got.size()); });
    EXPECT_EQ(send_all(m_fd[0], data.data(), data.size()), static_cast<int64_t>(data.size()));
    reader.join();
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(got == data);
}

TEST_F(SocketPair, RecvExactReportsClosedPeerAndErrors) {
    ASSERT_EQ(send_all(m_fd[0], "abc", 3), 3);
    close_side(0);
    char buf[8];
    // Three bytes were queued before the close, so this two-byte read is satisfied; the next one
    // finds a single byte and then end of stream, and reports 0 rather than a short count.
    EXPECT_EQ(recv_exact(m_fd[1], buf, 2), 1);
    EXPECT_EQ(recv_exact(m_fd[1], buf, 2), 0);
    EXPECT_EQ(recv_exact(-1, buf, 2), -1);
}

TEST_F(SocketPair, SendToClosedPeerFailsWithoutSignal) {
    close_side(1);
    // Without MSG_NOSIGNAL this would kill the test process with SIGPIPE.
    EXPECT_EQ(send_all(m_fd[0], "abc", 3), -1);
    EXPECT_EQ(send_nonblocking(m_fd[0], "abc", 3), -1);
}

TEST_F(SocketPair, NonBlockingSendStopsWhenTheBufferIsFull) {
    int small = 4096;
    setsockopt(m_fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string data(8 << 20, 's');
    int64_t sent = send_nonblocking(m_fd[0], data.data(), data.size());
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<int64_t>(data.size()));
    // The buffer is still full: nothing more goes out, which is not an error.
    EXPECT_EQ(send_nonblocking(m_fd[0], data.data(), data.size()), 0);
}

TEST_F(SocketPair, NonBlockingReceiveReportsPartialCountClosedPeerAndErrors) {
    char buf[16];
    size_t received = 99;
    // Nothing is queued yet, so the call reports kRecvWouldBlock and resets received from 99 to 0.
    EXPECT_EQ(recv_nonblocking(m_fd[1], buf, sizeof buf, received), kRecvWouldBlock);
    EXPECT_EQ(received, 0u);

    ASSERT_EQ(send_all(m_fd[0], "hello", 5), 5);
    // Five bytes cannot fill the 16-byte buffer: they are all delivered, and the call still
    // reports kRecvWouldBlock because the socket ran dry first.
    EXPECT_EQ(recv_nonblocking(m_fd[1], buf, sizeof buf, received), kRecvWouldBlock);
    EXPECT_EQ(received, 5u);
    EXPECT_EQ(std::string(buf, 5), "hello");

    ASSERT_EQ(send_all(m_fd[0], "0123", 4), 4);
    // When exactly the requested four bytes arrive, the return is that count rather than
    // kRecvWouldBlock.
    EXPECT_EQ(recv_nonblocking(m_fd[1], buf, 4, received), 4);
    EXPECT_EQ(received, 4u);

    ASSERT_EQ(send_all(m_fd[0], "xy", 2), 2);
    close_side(0);
    // Bytes still buffered are handed over before the closed peer is reported as 0, with received
    // giving the two bytes.
    EXPECT_EQ(recv_nonblocking(m_fd[1], buf, sizeof buf, received), 0);
    EXPECT_EQ(received, 2u);
    EXPECT_EQ(std::string(buf, 2), "xy");

    EXPECT_EQ(recv_nonblocking(-1, buf, sizeof buf, received), -1);
}

TEST(SocketIo, SocketTimeouts) {
    EXPECT_FALSE(set_socket_timeouts(-1, 5));
    int fd[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
    ASSERT_TRUE(set_socket_timeouts(fd[0], 1));
    struct timeval tv = {};
    socklen_t len = sizeof tv;
    ASSERT_EQ(getsockopt(fd[0], SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 1);
    ASSERT_EQ(getsockopt(fd[0], SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 1);
    // A receive that times out is an error, not a closed peer.
    char c;
    EXPECT_EQ(recv_exact(fd[0], &c, 1), -1);
    ::close(fd[0]);
    ::close(fd[1]);
}

TEST(SocketIo, ConnectToLoopbackAndAddressesOfBothEnds) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    // The zeroed addr left the port at 0, so bind took a free port; getsockname reads it back to
    // give connect_to a real target.
    uint16_t port = ntohs(addr.sin_port);

    int client = connect_to("127.0.0.1", port);
    ASSERT_GE(client, 0);
    int server = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    EXPECT_EQ(local_address_of(client), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(peer_address_of(server), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(peer_address_string(client), "127.0.0.1");
    // An invalid descriptor yields 0 and an empty string rather than an error code.
    EXPECT_EQ(local_address_of(-1), 0u);
    EXPECT_EQ(peer_address_string(-1), "");
    ::close(server);
    ::close(client);

    // Nobody listens once the listener is gone.
    ::close(listener);
    EXPECT_EQ(connect_to("127.0.0.1", port), -1);
    EXPECT_EQ(connect_to("not-an-address", port), -1);
}

}  // namespace
