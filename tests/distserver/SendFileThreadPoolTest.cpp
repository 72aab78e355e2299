/*
 * Tests three things about the sendfile pool: how it assigns files to queues, how do_sendfile
 * refuses a socket whose peer is not the recorded IPv4 address, and what its status line shows.
 * Each test builds its own pool, configured with only a thread count, with a result callback that
 * does nothing and a time source that always returns 1000.
 */
#include "distserver/SendFileThreadPool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/ConfigReader.h"

using namespace tarn;

namespace {

// Only the thread count is set, so every other pool setting takes its default.
SendFileThreadPool make_pool(int threads) {
    ConfigReader config;
    config.set_int("distserver.sendfile.thread.number", threads);
    return SendFileThreadPool(
        config, [](const SendFileResult&) {}, [] { return uint64_t(1000); });
}

// The file size is what tells files apart here: queue_of() is asked by this value. The socket and
// command id are the same for every request.
SendFileRequestEx request_for(uint64_t file_size) {
    SendFileRequestEx r;
    r.m_socket = 5;
    r.m_file_size = file_size;
    r.m_cmd_id = 106;
    return r;
}

}  // namespace

TEST(SendFileThreadPoolTest, FilesKeepTheirQueueAndANewFileGoesToTheLeastBusyQueue) {
    SendFileThreadPool pool = make_pool(5);
    // Five files take the five queues, with 4, 1, 3, 2 and 5 requests.
    const int counts[] = {4, 1, 3, 2, 5};
    for (int f = 0; f < 5; ++f) {
        for (int i = 0; i < counts[f]; ++i)
            ASSERT_TRUE(pool.add_request(request_for(1000 + f)));
        // Each new file takes the next empty queue, so file f lands in queue f.
        EXPECT_EQ(f, pool.queue_of(1000 + f));
    }
    // Queue 1 holds the fewest requests (1), so the new file goes there, and that queue now holds
    // 2.
    ASSERT_TRUE(pool.add_request(request_for(2000)));
    EXPECT_EQ(1, pool.queue_of(2000));
    // File 1003 stays in queue 3 with its earlier requests instead of being placed by load.
    ASSERT_TRUE(pool.add_request(request_for(1003)));
    EXPECT_EQ(3, pool.queue_of(1003));
}

TEST(SendFileThreadPoolTest, RequestOnASocketNowOwnedByAnotherPeerFailsWithEinval) {
    SendFileThreadPool pool = make_pool(1);
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    const struct {
        int socket;
        int file;
    } cases[] = {{0, 3}, {fds[0], 0}, {fds[0], fds[1]}};  // the pair has no IPv4 peer
    for (const auto& c : cases) {
        SendFileRequestEx r = request_for(10);
        r.m_socket = c.socket;
        r.m_file_handle = c.file;
        r.m_peer_ip = inet_addr("10.0.0.1");
        const SendFileResult res = pool.do_sendfile(r);
        EXPECT_EQ(-1, res.m_result);
        EXPECT_EQ(22, res.m_error);
        // The error is 22, and no bytes are counted as sent.
        EXPECT_EQ(0u, res.m_data_sent);
    }
    ::close(fds[0]);
    ::close(fds[1]);

    // A loopback connection whose address is not the one the session recorded.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    ::listen(listener, 1);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    const int server = ::accept(listener, nullptr, nullptr);
    SendFileRequestEx r = request_for(10);
    r.m_socket = server;
    // The listener stands in for the file handle, because the test expects the peer check to fail
    // before any data goes out.
    r.m_file_handle = listener;
    r.m_peer_ip = inet_addr("10.0.0.1");
    const SendFileResult res = pool.do_sendfile(r);
    EXPECT_EQ(-1, res.m_result);
    EXPECT_EQ(22, res.m_error);
    char byte;
    // With MSG_DONTWAIT, recv returns -1 at once when no byte is waiting, which shows nothing
    // reached the client.
    EXPECT_EQ(-1, ::recv(client, &byte, 1, MSG_DONTWAIT));  // nothing was written
    ::close(server);
    ::close(client);
    ::close(listener);
}

TEST(SendFileThreadPoolTest, StatusLineReportsThreadsAndQueues) {
    SendFileThreadPool pool = make_pool(2);
    ASSERT_TRUE(pool.add_request(request_for(7)));
    EXPECT_EQ("[sendfile, t_num=2, t_act=0, q_max=8000, q_pend=1, q_pendMax=1, send_stat=0/0]",
              pool.status_line());
    // A second read gives the same line, so reading the status resets neither the pending maximum
    // nor the send counters.
    EXPECT_EQ("[sendfile, t_num=2, t_act=0, q_max=8000, q_pend=1, q_pendMax=1, send_stat=0/0]",
              pool.status_line());
}
