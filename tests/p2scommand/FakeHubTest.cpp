// The fake hubs that the hub-thread tests rely on: several connections at once, protocol
// violations counted, datagrams recorded.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "P2STestHelpers.h"
#include "p2scommand/P2SCommandCountPeerRc.h"
#include "p2scommand/P2SCommandFactory.h"
#include "support/FakeP2SServer.h"
#include "support/FakeP2SUdpServer.h"

using namespace tarn;
using tarn::test::FakeP2SServer;
using tarn::test::FakeP2SUdpServer;
using tarn::test::hub::Bytes;
using tarn::test::hub::Wire;

namespace {

// Opens a blocking TCP connection to the given loopback port. A failed connect is recorded as a
// test failure, but the descriptor is still returned, so the caller carries on with it.
int connect_tcp(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

}  // namespace

// The fake hub must keep serving a second client while the reader of the first is blocked in the
// middle of a header. If it served one connection at a time, the exchange on the second connection
// would never get its answer.
TEST(FakeHub, ServesAConnectionWhileAnotherHangs) {
    FakeP2SServer hub;
    hub.set_reply("COUNTPEERRC",
                  FakeP2SServer::Reply::p2s_named("COUNTPEERRCRESP", Wire().u8(1).u32(3).bytes()));
    // Half a header on the first connection keeps its reader waiting.
    const int stuck = connect_tcp(hub.port());
    // Three bytes are fewer than a whole header, so the hub's reader for this connection waits for
    // more and never finishes a message.
    ASSERT_EQ(::send(stuck, "\x29\x00\x00", 3, 0), 3);
    // The stuck connection has to be accepted before the second one opens. Otherwise the test
    // would not show that both are held at once.
    ASSERT_TRUE(hub.wait_for_connections(1));

    const int fd = connect_tcp(hub.port());
    const Bytes id(20, 1);
    // One 20-byte buffer serves as both ids. The call returns a non-null answer only if the hub
    // decoded the command and sent back the configured reply.
    P2SCommandCountPeerRc cmd("P", id.data(), id.data(), 1, 1);
    EXPECT_NE(P2SCommandFactory::send_p2s_command(fd, &cmd, 5000), nullptr);

    // A body length the protocol does not allow is counted and ends that connection.
    const Bytes bad = Wire().u32(41).u32(0).u32(17).fill(17, 0).bytes();
    // The header declares version 41, sequence 0 and a body of 17 bytes. An encrypted body must be
    // a whole number of 16-byte blocks, so the hub refuses it.
    ASSERT_EQ(::send(fd, bad.data(), bad.size(), 0), static_cast<ssize_t>(bad.size()));
    char c;
    // A return of 0 from recv is end of stream: the hub closed this connection after refusing the
    // message.
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
    // The count command is the one message received and the bad header is the one rejection. The
    // half header on the stuck connection is counted as neither.
    EXPECT_EQ(hub.rejected_count(), 1u);
    EXPECT_EQ(hub.received_count(), 1u);
    ::close(fd);
    ::close(stuck);
    hub.stop();
}

// Datagrams sent to the UDP fake are kept in the order they arrive, each as its own byte string.
TEST(FakeHub, UdpServerRecordsDatagrams) {
    FakeP2SUdpServer tracker;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(tracker.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The first datagram is 10 bytes of value 1 and the second is 20 bytes of value 2. Their
    // lengths and contents both differ, so a merge or a swap of the two would be detected.
    for (uint8_t i = 1; i <= 2; ++i) {
        const Bytes datagram(10 * i, i);
        ASSERT_EQ(::sendto(fd, datagram.data(), datagram.size(), 0,
                           reinterpret_cast<sockaddr*>(&addr), sizeof addr),
                  static_cast<ssize_t>(datagram.size()));
    }
    // Delivery reaches the server's thread asynchronously, so the test waits until two datagrams
    // are recorded before it reads them.
    ASSERT_TRUE(tracker.wait_for_datagrams(2));
    const auto got = tracker.datagrams();
    EXPECT_EQ(got[0], Bytes(10, 1));
    EXPECT_EQ(got[1], Bytes(20, 2));
    ::close(fd);
}
