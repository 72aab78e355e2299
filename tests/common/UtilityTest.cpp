/*
 * Covers the general helpers: size and path formatting, hex and byte-order conversion, time
 * strings, file attributes, socket I/O and the escaping used for line-based records. Time formats
 * run in the UtcTime fixture, which pins TZ to UTC so the expected strings do not depend on the
 * host zone. File tests build their files in a test::TempDir, and socket tests use a UNIX pair or
 * a loopback listener. Most tests walk a case table and stream the input into each failure
 * message.
 */
#include "common/Utility.h"

#include "common/ConfigReader.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <thread>
#include <vector>

using namespace tarn;

namespace {

struct SizeCase {
    uint64_t bytes;
    const char* text;
};

TEST(Utility, SizeStringSwitchesUnitsAtItsThresholds) {
    // 25<<32 is 100*1024^3, the first value printed in G; one byte less prints as 102399M, so the
    // count is truncated, not rounded.
    const SizeCase cases[] = {
        {0, "0"},
        {102399, "102399"},
        {102400, "100K"},
        {104857599, "102399K"},
        {104857600, "100M"},
        {(25ULL << 32) - 1, "102399M"},
        {25ULL << 32, "100G"},
        {5ULL << 40, "5120G"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(size_string(c.bytes), c.text) << c.bytes;
}

struct PathCase {
    const char* path;
    const char* expect;
};

TEST(Utility, ParentDirDropsOneTrailingSeparatorThenTheLastName) {
    // Backslashes come out as slashes, and one trailing separator is dropped before the last name
    // is cut off. That is why "/data/films//" keeps films, and why a bare name or an empty path
    // falls back to "/".
    const PathCase cases[] = {
        {"d:\\media\\film\\", "d:/media/"},
        {"d:\\media\\film", "d:/media/"},
        {"/data/films/a.rmvb", "/data/films/"},
        {"/data/films/", "/data/"},
        {"/data/films//", "/data/films/"},
        {"/a", "/"},
        {"a.rmvb", "/"},
        {"", "/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parent_dir(c.path), c.expect) << c.path;
}

TEST(Utility, BaseNameTakesThePartAfterTheLastSeparator) {
    // Either separator counts, so "a/b\c.wmv" gives c.wmv, and a path that ends in a separator has
    // an empty base name.
    const PathCase cases[] = {
        {"/data/films/a.rmvb", "a.rmvb"},
        {"d:\\media\\a.rmvb", "a.rmvb"},
        {"a/b\\c.wmv", "c.wmv"},
        {"a.rmvb", "a.rmvb"},
        {"/data/films/", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(base_name(c.path), c.expect) << c.path;
}

TEST(Utility, HexEncodeIsUppercaseTwoDigitsPerByte) {
    const uint8_t bytes[] = {0x00, 0x1A, 0x2B, 0xFF};
    EXPECT_EQ(hex_encode(bytes, sizeof bytes), "001A2BFF");
    EXPECT_EQ(hex_encode(bytes, 0), "");
    EXPECT_EQ(hex_encode(std::string("\x7f\x80", 2)), "7F80");
}

TEST(Utility, HexDecodeCases) {
    struct Case {
        const char* hex;
        bool ok;
        std::string bytes;
    };
    // The rows that fail have an odd digit count, a character that is no digit at all, or embedded
    // whitespace.
    const Case cases[] = {
        {"", true, ""},
        {"001A2BFF", true, std::string("\x00\x1A\x2B\xFF", 4)},
        {"001a2bff", true, std::string("\x00\x1A\x2B\xFF", 4)},
        // Letters beyond F count as base-36 digits: 'g' is 16.
        {"0g", true, "\x10"},
        {"ABC", false, ""},
        {"0-", false, ""},
        {" 1", false, ""},
        {"12\n4", false, ""},
    };
    for (const auto& c : cases) {
        std::string out = "untouched";
        EXPECT_EQ(hex_decode(c.hex, out), c.ok) << c.hex;
        EXPECT_EQ(out, c.ok ? c.bytes : "untouched") << c.hex;
    }
}

TEST(Utility, HexDecodeIntoBufferRefusesShortBufferAndOddLengthWithoutWriting) {
    uint8_t buf[3] = {0xEE, 0xEE, 0xEE};
    // "0102" needs two bytes, so a one-byte buffer is refused before anything is written.
    EXPECT_FALSE(hex_decode("0102", buf, 1));
    EXPECT_FALSE(hex_decode("01020", buf, 3));
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_EQ(buf[2], 0xEE);
    ASSERT_TRUE(hex_decode("0102", buf, 3));
    EXPECT_EQ(buf[0], 0x01);
    EXPECT_EQ(buf[1], 0x02);
    EXPECT_EQ(buf[2], 0xEE);
}

TEST(Utility, EndsWith) {
    EXPECT_TRUE(ends_with("film.rmvb", ".rmvb"));
    // ends_with compares case-sensitively; ends_with_nocase ignores case but still requires the
    // suffix at the very end.
    EXPECT_FALSE(ends_with("film.RMVB", ".rmvb"));
    EXPECT_TRUE(ends_with_nocase("film.RMVB", ".rmvb"));
    EXPECT_FALSE(ends_with_nocase("film.rmvbx", ".rmvb"));
    EXPECT_FALSE(ends_with("b", "ab"));
    EXPECT_FALSE(ends_with_nocase("b", "ab"));
    EXPECT_TRUE(ends_with("abc", ""));
}

struct SplitCase {
    const char* s;
    const char* sep;
    std::vector<std::string> pieces;
};

TEST(Utility, SplitKeepsInnerEmptyPiecesAndDropsTrailingOne) {
    // A multi-character separator matches only as a whole: "a:b::c" keeps the single colon inside
    // its piece, and an empty separator leaves the string unsplit.
    const SplitCase cases[] = {
        {"a;;b;", ";", {"a", "", "b"}},
        {";a", ";", {"", "a"}},
        {"", ";", {}},
        {";", ";", {""}},
        {"abc", ";", {"abc"}},
        {"a::b::", "::", {"a", "b"}},
        {"a:b::c", "::", {"a:b", "c"}},
        {"a;b", "", {"a;b"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split(c.s, c.sep), c.pieces) << c.s << " / " << c.sep;
}

TEST(Utility, TokenizeFollowsStrtokRules) {
    // An empty separator set returns the whole string as one token; a string made only of
    // separators gives none.
    const SplitCase cases[] = {
        {" a  b ", " ", {"a", "b"}},
        {"a,b;;c", ",;", {"a", "b", "c"}},
        {";;;", ";", {}},
        {"", " ", {}},
        {"abc", "", {"abc"}},
        {"x=1\t y=2", " \t", {"x=1", "y=2"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tokenize(c.s, c.sep), c.pieces) << c.s;
}

TEST(Utility, SwapBytesReversesInPlace) {
    uint32_t a = 0x01020304;
    swap_bytes4(a);
    EXPECT_EQ(a, 0x04030201u);
    uint64_t b = 0x0102030405060708ULL;
    swap_bytes8(b);
    EXPECT_EQ(b, 0x0807060504030201ULL);
}

TEST(Utility, IpToStringPrintsNetworkOrderFirstByteFirst) {
    const uint8_t bytes[4] = {192, 168, 1, 20};
    uint32_t address;
    std::memcpy(&address, bytes, 4);
    EXPECT_EQ(ip_to_string(address), "192.168.1.20");
    EXPECT_EQ(ip_to_string(0xFFFFFFFFu), "255.255.255.255");
}

TEST(Utility, ResolveHost) {
    EXPECT_EQ(resolve_host("127.0.0.1"), "127.0.0.1");
    // A name resolves to its dotted address, an address resolves to itself, and an empty host
    // yields an empty string.
    EXPECT_EQ(resolve_host("localhost"), "127.0.0.1");
    EXPECT_EQ(resolve_host(""), "");
}

// Local time formats pinned under UTC; the previous zone is restored afterwards.
class UtcTime : public ::testing::Test {
protected:
    // Records whether TZ was set and its value, because TearDown must tell an absent TZ from one
    // that held a value.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        m_had_tz = tz != nullptr;
        if (m_had_tz)
            m_tz = tz;
        setenv("TZ", "UTC", 1);
        // tzset makes the C library reread TZ; without it the time functions could keep the zone
        // they already loaded.
        tzset();
    }
    void TearDown() override {
        if (m_had_tz) {
            setenv("TZ", m_tz.c_str(), 1);
        } else {
            // A TZ that was absent before is removed again rather than given a value.
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool m_had_tz = false;
    std::string m_tz;
};

TEST_F(UtcTime, TimeDateAndClockStrings) {
    const time_t t = 1700000000;  // 2023-11-14 22:13:20 UTC
    EXPECT_EQ(time_string(t), "20231114 22:13:20");
    EXPECT_EQ(date_string(t), "20231114");
    EXPECT_EQ(clock_string(t), "221320");
    // 86400*31 skips January, and 3661 is one hour, one minute and one second, hence 19700201
    // 01:01:01.
    EXPECT_EQ(time_string(86400 * 31 + 3661), "19700201 01:01:01");
    // Seventeen is the fixed width of the "YYYYMMDD HH:MM:SS" layout shown above; only the length
    // of today_string is checked because its date varies.
    EXPECT_EQ(time_string(0).size(), 17u);
    EXPECT_EQ(today_string().size(), 8u);
}

TEST(Utility, NowMsHasWholeSecondGranularity) {
    // now_ms is bracketed by two whole-second readings; being a multiple of 1000, it must lie
    // between them even across a second boundary.
    uint64_t before = static_cast<uint64_t>(std::time(nullptr)) * 1000;
    uint64_t now = now_ms();
    uint64_t after = static_cast<uint64_t>(std::time(nullptr)) * 1000;
    EXPECT_EQ(now % 1000, 0u);
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

TEST(Utility, FileAttributes) {
    test::TempDir dir;
    std::string full = dir.write("sub/full.bin", "12345");
    std::string empty = dir.write("sub/empty.bin", "");
    std::string sub = dir.path() + "/sub";
    std::string missing = dir.path() + "/missing";

    EXPECT_EQ(file_size(full), 5u);
    EXPECT_EQ(file_size(empty), 0u);
    // A directory and a missing path both report size 0, the same as an empty file.
    EXPECT_EQ(file_size(sub), 0u);
    EXPECT_EQ(file_size(missing), 0u);

    EXPECT_TRUE(file_exists(full));
    EXPECT_FALSE(file_exists(sub));
    EXPECT_FALSE(file_exists(missing));
    // The second argument filters on emptiness: true accepts only a non-empty file and false only
    // an empty one.
    EXPECT_TRUE(file_exists(full, true));
    EXPECT_FALSE(file_exists(full, false));
    EXPECT_TRUE(file_exists(empty, false));
    EXPECT_FALSE(file_exists(empty, true));
    EXPECT_FALSE(file_exists(missing, false));

    EXPECT_TRUE(dir_exists(sub));
    EXPECT_FALSE(dir_exists(full));
    EXPECT_FALSE(dir_exists(missing));

    // Backslashes from configuration or admin clients are separators.
    EXPECT_TRUE(file_exists(dir.path() + "\\sub\\full.bin"));
    EXPECT_EQ(file_size(dir.path() + "\\sub\\full.bin"), 5u);

    // utimes takes access time first and modification time second, so file_mtime must return
    // 1600000123.
    struct timeval times[2] = {{1600000000, 0}, {1600000123, 0}};
    ASSERT_EQ(utimes(full.c_str(), times), 0);
    EXPECT_EQ(file_mtime(full), 1600000123);
    EXPECT_EQ(file_mtime(missing), 0);
}

TEST(Utility, FileSizeOfDescriptor) {
    test::TempDir dir;
    std::string full = dir.write("f.bin", std::string(70000, 'x'));
    int fd = ::open(full.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The descriptor overload reads the size of the open file; an invalid descriptor and a
    // directory descriptor both report 0.
    EXPECT_EQ(file_size(fd), 70000u);
    ::close(fd);
    EXPECT_EQ(file_size(-1), 0u);
    int dfd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    EXPECT_EQ(file_size(dfd), 0u);
    ::close(dfd);
}

// A connected stream socket pair, closed at the end of the test.
class SocketPair : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, m_fd), 0); }
    void TearDown() override {
        close_side(0);
        close_side(1);
    }
    // Setting the slot to -1 after closing keeps TearDown from closing a number that may by then
    // belong to another descriptor.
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
    // rc starts at -2, which recv_exact does not return, so a reader that never assigned it shows
    // in the failure.
    int rc = -2;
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
    EXPECT_EQ(recv_exact(m_fd[1], buf, 2), 1);
    // Only one byte is left after the first read and the peer is closed, so the exact read cannot
    // complete and reports 0.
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
    // A 4096-byte send buffer fills long before the 8 MiB payload, which forces a partial send.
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
    // kRecvWouldBlock means the socket ran dry before the buffer was filled, and received tells
    // how much did arrive.
    EXPECT_EQ(recv_nonblocking(m_fd[1], buf, sizeof buf, received), kRecvWouldBlock);
    EXPECT_EQ(received, 0u);

    ASSERT_EQ(send_all(m_fd[0], "hello", 5), 5);
    EXPECT_EQ(recv_nonblocking(m_fd[1], buf, sizeof buf, received), kRecvWouldBlock);
    EXPECT_EQ(received, 5u);
    EXPECT_EQ(std::string(buf, 5), "hello");

    ASSERT_EQ(send_all(m_fd[0], "0123", 4), 4);
    EXPECT_EQ(recv_nonblocking(m_fd[1], buf, 4, received), 4);
    EXPECT_EQ(received, 4u);

    ASSERT_EQ(send_all(m_fd[0], "xy", 2), 2);
    close_side(0);
    // After the peer closes, leftover bytes are still copied out and the return is 0.
    EXPECT_EQ(recv_nonblocking(m_fd[1], buf, sizeof buf, received), 0);
    EXPECT_EQ(received, 2u);
    EXPECT_EQ(std::string(buf, 2), "xy");

    EXPECT_EQ(recv_nonblocking(-1, buf, sizeof buf, received), -1);
}

TEST(Utility, SocketTimeouts) {
    EXPECT_FALSE(set_socket_timeouts(-1, 5));
    int fd[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
    // One second is applied to both directions, as the two getsockopt reads confirm.
    ASSERT_TRUE(set_socket_timeouts(fd[0], 1));
    struct timeval tv = {};
    socklen_t len = sizeof tv;
    ASSERT_EQ(getsockopt(fd[0], SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 1);
    ASSERT_EQ(getsockopt(fd[0], SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    EXPECT_EQ(tv.tv_sec, 1);
    // A receive that times out is an error, not a closed peer.
    char c;
    // Nothing is ever written to fd[1], so this read waits out the one-second timeout before
    // failing.
    EXPECT_EQ(recv_exact(fd[0], &c, 1), -1);
    ::close(fd[0]);
    ::close(fd[1]);
}

TEST(Utility, ConnectToLoopbackAndAddressesOfBothEnds) {
    // Binding loopback with port 0 lets the kernel choose a free port; getsockname then reads the
    // chosen one back.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    uint16_t port = ntohs(addr.sin_port);

    int client = connect_to("127.0.0.1", port);
    ASSERT_GE(client, 0);
    int server = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    EXPECT_EQ(local_address_of(client), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(peer_address_of(server), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(peer_address_string(client), "127.0.0.1");
    EXPECT_EQ(local_address_of(-1), 0u);
    EXPECT_EQ(peer_address_string(-1), "");
    ::close(server);
    ::close(client);

    // Nobody listens once the listener is gone.
    ::close(listener);
    EXPECT_EQ(connect_to("127.0.0.1", port), -1);
    // A host that is not an address fails with -1, the same as a refused connection.
    EXPECT_EQ(connect_to("not-an-address", port), -1);
}

}  // namespace

// Only spaces, tabs, CR and LF are stripped, and only at the ends; the inner tab in "x \ty" is
// kept.
TEST(Utility, TrimTakesSpacesTabsAndLineEndsFromBothEnds) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {" \t\r\n", ""}, {"  a b\t\r\n", "a b"}, {"x", "x"}, {"\tx \ty\n", "x \ty"}};
    for (const auto& c : cases)
        EXPECT_EQ(tarn::trim(c.first), c.second) << "'" << c.first << "'";
}

namespace {

// Control characters, DEL and NUL become \xHH escapes so a record stays on one line, while spaces,
// backslash paths, pipes and braces in ordinary names pass unchanged.
TEST(Utility, LineFieldEscapesKeepOneRecordOnOneLineAndPlainNamesAsTheyAre) {
    struct Case {
        std::string plain;
        std::string written;
    };
    // A pipe inside braces is written as \x7c. A backslash is escaped as \x5c only when the text
    // after it would read as an escape such as \x0a, so "lit\x41" stays literal and reads back
    // unchanged.
    const Case cases[] = {
        {"/data/films/plain name.rmvb", "/data/films/plain name.rmvb"},
        {"C:\\films\\x.rm", "C:\\films\\x.rm"},
        {"a|b{c}d", "a|b{c}d"},
        {std::string("new\nline.bin"), "new\\x0aline.bin"},
        {std::string("X\r\nFORGED-LINE\t\x7f"), "X\\x0d\\x0aFORGED-LINE\\x09\\x7f"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"a{|}b", "a{\\x7c}b"},
        // A backslash that would read as an escape is written as one.
        {"lit\\x0aeral", "lit\\x5cx0aeral"},
        {"lit\\x41", "lit\\x41"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        const std::string written = escape_line_field(c.plain);
        EXPECT_EQ(written, c.written);
        // Whatever the input, the written form must hold no newline and must read back to the
        // exact original, NUL included.
        EXPECT_EQ(written.find('\n'), std::string::npos);
        EXPECT_EQ(unescape_line_field(written), c.plain);
    }
}

}  // namespace
