#include "distserver/upload/SendFileThreadPool.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "common/AppClock.h"
#include "common/ConfigReader.h"
#include "distserver/upload/UploadSettings.h"
#include "p2pcommand/P2PCommandRequestResp.h"
#include "support/TempDir.h"
#include "support/WireHelpers.h"

using namespace tarn;

namespace {

const AppClock& clock_at_1000() {
    static AppClock clock;
    clock.set_steady_seconds(1000);
    return clock;
}

SendFileThreadPool make_pool(int threads) {
    UploadSettings settings;
    settings.sendfile_threads = threads;
    return SendFileThreadPool(
        settings, [](const SendFileResult&) {}, clock_at_1000());
}

// Whether the page cache holds the file's first page.
bool first_page_cached(int file) {
    void* map = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, file, 0);
    if (map == MAP_FAILED)
        return true;
    unsigned char page = 0;
    const bool cached = ::mincore(map, 4096, &page) == 0 && (page & 1) != 0;
    ::munmap(map, 4096);
    return cached;
}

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
        EXPECT_EQ(f, pool.queue_of(1000 + f));
    }
    ASSERT_TRUE(pool.add_request(request_for(2000)));
    EXPECT_EQ(1, pool.queue_of(2000));
    ASSERT_TRUE(pool.add_request(request_for(1003)));
    EXPECT_EQ(3, pool.queue_of(1003));
}

TEST(SendFileThreadPoolTest, ABacklogOnAFilesQueueSpreadsItsRequestsOverTheOtherQueues) {
    SendFileThreadPool pool = make_pool(3);
    ASSERT_TRUE(pool.add_request(request_for(1000)));
    ASSERT_TRUE(pool.add_request(request_for(2000)));
    ASSERT_EQ(0, pool.queue_of(1000));
    ASSERT_EQ(1, pool.queue_of(2000));
    // Queue 0 has a request waiting: the next of the same file goes to the empty queue 2, the
    // one after to the shortest of the three, the file's own when they are level.
    const int expected[][3] = {{1, 1, 1}, {2, 1, 1}, {2, 2, 1}, {2, 2, 2}, {3, 2, 2}};
    for (const auto& after : expected) {
        ASSERT_TRUE(pool.add_request(request_for(1000)));
        EXPECT_EQ(after[0], pool.pending(0));
        EXPECT_EQ(after[1], pool.pending(1));
        EXPECT_EQ(after[2], pool.pending(2));
    }
    EXPECT_EQ(0, pool.queue_of(1000));
}

// Bad parameters, and a socket the request's connection does not hold (no connection at all,
// or one that has let go of it), are refused with EINVAL before anything is written.
TEST(SendFileThreadPoolTest, RequestWithBadParametersOrWithoutItsConnectionFailsWithEinval) {
    SendFileThreadPool pool = make_pool(1);
    test::TempDir dir;
    const int file = ::open(dir.write("film.bin", std::string(10, 'x')).c_str(), O_RDONLY);
    ASSERT_GE(file, 0);
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    const uint64_t held = pool.socket_owners().claim(fds[0]);
    const uint64_t let_go = pool.socket_owners().claim(fds[1]);
    pool.socket_owners().release(fds[1], let_go);
    const struct {
        int socket;
        int file;
        uint64_t connection;
    } cases[] = {{0, file, held}, {fds[0], 0, held}, {fds[0], file, 0}, {fds[1], file, let_go}};
    for (const auto& c : cases) {
        SendFileRequestEx r = request_for(10);
        r.m_socket = c.socket;
        r.m_file_handle = c.file;
        r.m_length = 10;
        r.m_connection = c.connection;
        const SendFileResult res = pool.do_sendfile(r);
        EXPECT_EQ(-1, res.m_result);
        EXPECT_EQ(22, res.m_error);
        EXPECT_EQ(0u, res.m_data_sent);
    }
    char byte;
    EXPECT_EQ(-1, ::recv(fds[0], &byte, 1, MSG_DONTWAIT));  // nothing was written either way
    EXPECT_EQ(-1, ::recv(fds[1], &byte, 1, MSG_DONTWAIT));
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(file);
}

TEST(SendFileThreadPoolTest, StatusLineReportsThreadsAndQueues) {
    SendFileThreadPool pool = make_pool(2);
    ASSERT_TRUE(pool.add_request(request_for(7)));
    EXPECT_EQ("[sendfile, t_num=2, t_act=0, q_max=8000, q_pend=1, q_pendMax=1, send_stat=0/0]",
              pool.status_line());
    EXPECT_EQ("[sendfile, t_num=2, t_act=0, q_max=8000, q_pend=1, q_pendMax=1, send_stat=0/0]",
              pool.status_line());
}

// When the socket fills up part-way, the resumed request must still put every envelope and
// every data byte on the wire once, in order, wherever it stopped: inside an envelope or inside
// the data. Packets are gathered many to a send, from the file's mapping or, for a file that
// cannot be mapped (a device here), from reads into a buffer; a packet larger than what one
// send carries spans several.
TEST(SendFileThreadPoolTest, RequestResumedAfterAFullSocketDeliversTheWholeStreamInOrder) {
    test::TempDir dir;
    std::string film(300000, '\0');
    for (size_t i = 0; i < film.size(); ++i)
        film[i] = static_cast<char>(i * 7 + i / 251);
    const std::string film_path = dir.write("film.bin", film);
    // A file system held in memory (tmpfs) cannot drop the film: the cold cases need a disk.
    const bool droppable = [&] {
        const int fd = ::open(film_path.c_str(), O_RDONLY);
        const bool dropped = fd >= 0 && ::fdatasync(fd) == 0 &&
                             ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0 &&
                             !first_page_cached(fd);
        ::close(fd);
        return dropped;
    }();
    // `cold`: the film leaves the page cache before every hand-over, so every batch is asked for
    // from the disk ahead of its send and let go of once sent.
    const struct {
        uint32_t packet;
        bool mapped;
        bool cold;
        uint16_t version = 54;  // below 54 the envelope carries no offset
    } cases[] = {{65536, true, false},  {4096, true, false},  {1000, true, false},
                 {299000, true, false}, {4096, false, false}, {299000, false, false},
                 {65536, true, true},   {1000, true, true},   {4096, true, false, 50}};
    for (const auto& c : cases) {
        const uint32_t packet = c.packet;
        SCOPED_TRACE(std::to_string(packet) + (c.mapped ? " mapped" : " read") +
                     (c.cold ? " cold" : "") + " version " + std::to_string(c.version));
        if (c.cold && !droppable) {
            continue;
        }
        SendFileThreadPool pool = make_pool(1);
        const std::string content = c.mapped ? film : std::string(film.size(), '\0');
        const int file = ::open(c.mapped ? film_path.c_str() : "/dev/zero", O_RDONLY);
        ASSERT_GE(file, 0);

        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
        socklen_t len = sizeof addr;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        ::listen(listener, 1);
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;
        ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
        const int server = ::accept(listener, nullptr, nullptr);
        ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::fcntl(server, F_SETFL, O_NONBLOCK);

        // The offset and length leave a short last packet, up to the end of the file.
        const uint32_t offset = 1000;
        SendFileRequestEx r = request_for(content.size());
        r.m_socket = server;
        r.m_peer_ip = htonl(INADDR_LOOPBACK);
        r.m_file_handle = file;
        r.m_version = c.version;
        r.m_offset = offset;
        r.m_length = 4 * 65536 + 36856;
        r.m_enqueue_time = 1000;
        r.m_max_packet_size = packet;
        r.m_connection = pool.socket_owners().claim(server);

        std::string expected;
        for (uint32_t start = 0; start < r.m_length; start += packet) {
            P2PCommandRequestResp resp;
            resp.set_header(c.version, 0);
            resp.m_result = 0;
            resp.m_file_handle = file;
            resp.m_offset = offset + start;
            resp.m_count = std::min(packet, r.m_length - start);
            uint8_t envelope[64];
            uint32_t env_len = sizeof envelope;
            ASSERT_TRUE(resp.encode(envelope, env_len));
            expected.append(reinterpret_cast<const char*>(envelope), env_len);
            expected.append(content, offset + start, resp.m_count);
        }

        std::string received;
        int would_block = 0;
        int result = 0;
        uint32_t data_total = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (result != 1) {
                if (c.cold) {
                    ::posix_fadvise(file, 0, 0, POSIX_FADV_DONTNEED);
                }
                const SendFileResult res = pool.do_sendfile(r);
                ASSERT_NE(-1, res.m_result) << res.m_error;
                result = res.m_result;
                data_total += res.m_data_sent;
                would_block += result == 0 ? 1 : 0;
            }
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char buf[8192];
                const ssize_t n = ::recv(client, buf, sizeof buf, 0);
                ASSERT_GT(n, 0);
                received.append(buf, static_cast<size_t>(n));
            }
            if (result == 1 && received.size() >= expected.size())
                break;
        }
        EXPECT_EQ(1, result);
        EXPECT_GT(would_block, 0);
        EXPECT_EQ(r.m_length, data_total);
        EXPECT_EQ(expected.size(), received.size());
        EXPECT_TRUE(expected == received);
        ::close(server);
        ::close(client);
        ::close(listener);
        ::close(file);
    }
}

// Packets of 4096 bytes by default, the last one short; the same bytes whether the data comes
// from the file's mapping or, for a file that cannot be mapped (a device here), from reads.
TEST(SendFileThreadPoolTest, TenThousandBytesAreThreeRequestRespsFromAMappingOrFromReads) {
    test::TempDir dir;
    std::string content(10000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i % 251);
    const struct {
        std::string path;
        std::string data;
    } sources[] = {{dir.write("film.bin", content), content},
                   {"/dev/zero", std::string(10000, '\0')}};
    for (const auto& source : sources) {
        SCOPED_TRACE(source.path);
        SendFileThreadPool pool = make_pool(1);
        const int file = ::open(source.path.c_str(), O_RDONLY);
        ASSERT_GE(file, 0);
        int fds[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        SendFileRequestEx r = request_for(10000);
        r.m_socket = fds[0];
        r.m_file_handle = file;
        r.m_version = 54;
        r.m_length = 10000;
        r.m_enqueue_time = 1000;
        r.m_connection = pool.socket_owners().claim(fds[0]);
        const SendFileResult res = pool.do_sendfile(r);
        EXPECT_EQ(1, res.m_result);
        EXPECT_EQ(10000u, res.m_data_sent);

        const auto envelope = [](const char* hex) {
            const test::Bytes b = test::from_hex(hex);
            return std::string(b.begin(), b.end());
        };
        const std::string expected = envelope("36000000 0E100000 6B 00 0000000000000000 00100000") +
                                     source.data.substr(0, 4096) +
                                     envelope("36000000 0E100000 6B 00 0010000000000000 00100000") +
                                     source.data.substr(4096, 4096) +
                                     envelope("36000000 1E070000 6B 00 0020000000000000 10070000") +
                                     source.data.substr(8192);
        std::string received;
        char buf[4096];
        pollfd p{fds[1], POLLIN, 0};
        while (received.size() < expected.size() && ::poll(&p, 1, 5000) == 1) {
            const ssize_t n = ::recv(fds[1], buf, sizeof buf, 0);
            ASSERT_GT(n, 0);
            received.append(buf, static_cast<size_t>(n));
        }
        EXPECT_TRUE(expected == received);
        ::close(fds[0]);
        ::close(fds[1]);
        ::close(file);
    }
}

// A socket number closed and given to a new connection from the same address: the peer's
// address cannot tell them apart, the connection a session holds the number under can.
TEST(SendFileThreadPoolTest, RequestOfAClosedConnectionIsRefusedOnTheNumbersNewConnection) {
    SendFileThreadPool pool = make_pool(1);
    test::TempDir dir;
    const int file = ::open(dir.write("film.bin", std::string(100, 'x')).c_str(), O_RDONLY);
    ASSERT_GE(file, 0);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    ::listen(listener, 2);
    auto connect_client = [&] {
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
        return client;
    };
    const int old_client = connect_client();
    const int number = ::accept(listener, nullptr, nullptr);
    SendFileRequestEx r = request_for(100);
    r.m_socket = number;
    r.m_peer_ip = htonl(INADDR_LOOPBACK);
    r.m_file_handle = file;
    r.m_version = 54;
    r.m_length = 100;
    r.m_enqueue_time = 1000;
    r.m_connection = pool.socket_owners().claim(number);

    const int new_client = connect_client();
    pool.socket_owners().release(number, r.m_connection);
    ::close(number);
    ::close(old_client);
    const int accepted = ::accept(listener, nullptr, nullptr);
    if (accepted != number) {
        ASSERT_EQ(number, ::dup2(accepted, number));
        ::close(accepted);
    }
    const uint64_t new_connection = pool.socket_owners().claim(number);
    // The old connection letting go late leaves the new one its number.
    pool.socket_owners().release(number, r.m_connection);

    SendFileResult res = pool.do_sendfile(r);
    EXPECT_EQ(-1, res.m_result);
    EXPECT_EQ(22, res.m_error);
    char buf[256];
    EXPECT_EQ(-1, ::recv(new_client, buf, sizeof buf, MSG_DONTWAIT));

    r.m_connection = new_connection;
    res = pool.do_sendfile(r);
    EXPECT_EQ(1, res.m_result);
    EXPECT_EQ(100u, res.m_data_sent);
    // The envelope and the 100 data bytes.
    size_t got = 0;
    pollfd p{new_client, POLLIN, 0};
    while (got <= 100 && ::poll(&p, 1, 5000) == 1) {
        const ssize_t n = ::recv(new_client, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got += size_t(n);
    }
    EXPECT_GT(got, 100u);
    ::close(number);
    ::close(new_client);
    ::close(listener);
    ::close(file);
}

// A file shorter than the range asked for (cut since it was catalogued) is reported, whether
// its packets go one by one or gathered, and nothing is sent for the missing bytes.
TEST(SendFileThreadPoolTest, RangeBeyondTheEndOfTheFileFailsWithoutSendingIt) {
    for (const uint32_t packet : {65536u, 4096u}) {
        SCOPED_TRACE(packet);
        SendFileThreadPool pool = make_pool(1);
        test::TempDir dir;
        const int file = ::open(dir.write("cut.bin", std::string(5000, 'c')).c_str(), O_RDONLY);
        ASSERT_GE(file, 0);
        int fds[2];
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
        SendFileRequestEx r = request_for(100000);
        r.m_socket = fds[0];
        r.m_file_handle = file;
        r.m_version = 54;
        r.m_offset = 8192;
        r.m_length = 70000;
        r.m_enqueue_time = 1000;
        r.m_max_packet_size = packet;
        r.m_connection = pool.socket_owners().claim(fds[0]);
        const SendFileResult res = pool.do_sendfile(r);
        EXPECT_EQ(-1, res.m_result);
        EXPECT_EQ(0u, res.m_data_sent);
        ::close(fds[0]);
        ::close(fds[1]);
        ::close(file);
    }
}
