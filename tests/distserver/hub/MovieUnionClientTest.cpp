// The movie registry client against a fake registry on 127.0.0.1.
#include "distserver/hub/MovieUnionClient.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "common/ConfigReader.h"
#include "distserver/hub/HubSocket.h"
#include "support/FakeMovieRegistry.h"
#include "support/LogCapture.h"
#include "support/StalledListener.h"

using namespace tarn;
using tarn::test::FakeMovieRegistry;
using tarn::test::LogCapture;
using tarn::test::StalledListener;
using Bytes = std::vector<uint8_t>;

namespace {

// Reads two hex digits per byte with whitespace ignored; an odd trailing digit is dropped and a
// non-hex pair makes std::stoul throw.
Bytes from_hex(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c)))
            digits += c;
    }
    Bytes out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Upper-case hex of each byte, to place text items into the expected frames.
std::string hex_of(const std::string& s) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

const MovieUnionClient::Timeouts kShort{300, 1000};
// 40 characters sent as text, hence the item length 0x28.
const std::string kCid = "00112233445566778899AABBCCDDEEFF00112233";

class MovieUnionClientTest : public ::testing::Test {
protected:
    // The client takes the registry address from the two configuration keys.
    MovieUnionClient client_for(uint16_t port) const {
        ConfigReader config;
        config.parse(
            "distserver.movie.union.server.ip=127.0.0.1\n"
            "distserver.movie.union.server.port=" +
            std::to_string(port) + "\n");
        return MovieUnionClient(config, kShort);
    }

    // The VOD path is padded with spaces, a tab and a line break so the frame shows it trimmed;
    // 0x89ABCDEF is the size and 5400 the VOD length.
    int get_mid(const MovieUnionClient& client, int32_t& mid,
                const std::string& url = "http://10.1.2.3:8000/vod/ab.rmvb") const {
        return client.get_mid_of_movie("K", "  /vod/ab.rmvb\t\r\n", url, kCid, 0x89ABCDEF, 5400,
                                       mid);
    }

    FakeMovieRegistry m_registry;
    // Declared after m_registry, so the registry is already listening when its port is read here.
    MovieUnionClient m_client = client_for(m_registry.port());
};

}  // namespace

TEST_F(MovieUnionClientTest, GetMidOfMovieSendsTheDocumentedFrameAndTakesTheMovieId) {
    // Result 0, an unrelated item of type 20 and item 8 carrying the movie id as a number.
    m_registry.set_answer(0, {{20, "x"}, FakeMovieRegistry::number_item(8, 0x00012345)});
    int32_t mid = -7;
    EXPECT_EQ(get_mid(m_client, mid), 0);
    EXPECT_EQ(mid, 0x12345);

    const auto requests = m_registry.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_TRUE(request.signature_ok);
    EXPECT_TRUE(request.well_formed);
    // The expected signature text for this request; the fake checks it separately, as signature_ok
    // shows.
    const std::string sign = "5ADE9E64241943E14812D6B2E30E3DEC";
    const Bytes expected = from_hex(
        "009C 01 03 00"  // body 156 bytes, command 3
        "0001 0001 4B"   // server key "K"
        "0009 000C" +
        hex_of("/vod/ab.rmvb") +                               // trimmed VOD path
        "000A 001B" + hex_of("//10.1.2.3:8000/vod/ab.rmvb") +  // URL without its scheme
        "000B 0028" + hex_of(kCid) +                           // CID text
        "000C 0004 89ABCDEF"                                   // low 32 bits of the size
        "000D 0004 00001518"                                   // VOD length 5400
        "000E 0020" +
        hex_of(sign) +          // signature
        "0000 0004 00000000");  // end
    // A 5-byte header (2-byte body length, version 1, command, 0), then items of 2-byte type,
    // 2-byte length and value; the body sums to 5 + 16 + 31 + 44 + 8 + 8 + 36 + 8 = 156 = 0x9C,
    // the URL being 27 bytes once "http:" is cut.
    EXPECT_EQ(request.bytes, expected);
}

TEST_F(MovieUnionClientTest, ServiceNoticesAndDropSendTheirItems) {
    EXPECT_EQ(m_client.notice_service_on("KEY1"), 0);
    EXPECT_EQ(m_client.notice_service_off("KEY1"), 0);
    EXPECT_EQ(m_client.drop_mid_of_movie("KEY1", 77777), 0);
    const auto requests = m_registry.requests();
    ASSERT_EQ(requests.size(), 3u);

    // 0x34 = 52 body bytes: the 8-byte key item, the 36-byte signature item and the 8-byte end
    // item; 05 is the command.
    EXPECT_EQ(requests[0].bytes,
              from_hex("0034 01 05 00 0001 0004 4B455931 000E 0020" +
                       hex_of("BDD318D61106E718DE0FF9BBCD02718B") + "0000 0004 00000000"));
    EXPECT_EQ(requests[1].command, 6);
    EXPECT_EQ(requests[2].command, 4);
    // drop_mid_of_movie carries the movie id in item 8.
    EXPECT_EQ(requests[2].number(8), 77777u);
    for (const auto& request : requests) {
        EXPECT_TRUE(request.signature_ok);
        EXPECT_TRUE(request.well_formed);
        EXPECT_EQ(request.version, 1);
        EXPECT_EQ(request.text(1), "KEY1");
    }
}

TEST_F(MovieUnionClientTest, FilmUrlWithoutColonIsSentWhole) {
    int32_t mid = 0;
    get_mid(m_client, mid, "vodhost/vod/ab.rmvb");
    get_mid(m_client, mid, "http://h:1/a:b");
    const auto requests = m_registry.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].text(10), "vodhost/vod/ab.rmvb");
    EXPECT_EQ(requests[1].text(10), "//h:1/a:b");
    EXPECT_TRUE(requests[0].signature_ok);
}

// Result 1 makes every call return -4, and the item 8 in the answer is not taken as movie id.
TEST_F(MovieUnionClientTest, ErrorResultGivesMinusFourForEveryCallAndKeepsTheMovieId) {
    m_registry.set_answer(1, {FakeMovieRegistry::number_item(8, 99)});
    LogCapture log("MovieUnionClient");
    int32_t mid = 42;
    EXPECT_EQ(get_mid(m_client, mid), -4);
    EXPECT_EQ(mid, 42);
    EXPECT_EQ(m_client.drop_mid_of_movie("K", 5), -4);
    EXPECT_EQ(m_client.notice_service_on("K"), -4);
    EXPECT_EQ(m_client.notice_service_off("K"), -4);
    for (const char* line :
         {"get_mid_of_movie  error rsp code1", "drop_mid_of_movie  error rsp code1",
          "notice_service_on  error rsp code1", "notice_service_off  error rsp code1",
          "recv_movie_union_cmd_rsp recv rsp result error:1"}) {
        EXPECT_TRUE(log.contains(line)) << line;
    }
}

TEST_F(MovieUnionClientTest, AnswerWithoutAMovieIdItemKeepsTheMovieId) {
    struct Case {
        const char* what;
        std::vector<FakeMovieRegistry::Item> items;
    };
    // Each answer has result 0 but no usable item 8: none at all, other types only, one after the
    // end item of type 0, or one of 2 bytes instead of 4.
    const std::vector<Case> cases = {
        {"no items", {}},
        {"other items", {{3, "abc"}, FakeMovieRegistry::number_item(9, 5)}},
        {"movie id after the end item",
         {{0, std::string(4, '\0')}, FakeMovieRegistry::number_item(8, 5)}},
        {"movie id of the wrong width", {{8, std::string(2, '\1')}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_registry.set_answer(0, c.items);
        int32_t mid = 42;
        // Result 0 without a movie id still succeeds and leaves mid untouched.
        EXPECT_EQ(get_mid(m_client, mid), 0);
        EXPECT_EQ(mid, 42);
    }
}

TEST_F(MovieUnionClientTest, BrokenAnswersGiveTheirResults) {
    struct Case {
        const char* what;
        FakeMovieRegistry::Mode mode;
        Bytes raw;
        int expected;
        const char* log_line;
    };
    // Receive failures give -2 for a missing or short header, -5 for a declared body beyond the
    // buffer and -6 for a body cut short.
    const std::vector<Case> cases = {
        {"closed without answer",
         FakeMovieRegistry::Mode::close,
         {},
         -2,
         "recv_movie_union_cmd_rsp recv header error:0, ret:0"},
        {"silent until the receive time-out",
         FakeMovieRegistry::Mode::silent,
         {},
         -2,
         "recv_movie_union_cmd_rsp recv header error:"},
        {"header cut short", FakeMovieRegistry::Mode::raw, from_hex("0004 01"), -2,
         "recv_movie_union_cmd_rsp recv header error:"},
        {"body longer than the buffer", FakeMovieRegistry::Mode::raw, from_hex("A000 01 03 00"), -5,
         "recv_movie_union_cmd_rsp recv rsp body len error len:40960"},
        {"body cut short", FakeMovieRegistry::Mode::raw, from_hex("000A 01 03 00 0008 0004"), -6,
         "recv_movie_union_cmd_rsp recv rsp body len error:0,body_len:10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_registry.set_mode(c.mode);
        m_registry.set_raw_answer(c.raw);
        LogCapture log("MovieUnionClient");
        int32_t mid = 42;
        EXPECT_EQ(get_mid(m_client, mid), c.expected);
        EXPECT_EQ(mid, 42);
        EXPECT_TRUE(log.contains(c.log_line));
    }
    // The largest body that fits the buffer is read.
    Bytes largest = from_hex("9FFB 01 03 00 0008 0004 00000009");
    largest.resize(MovieUnionClient::kBufferSize, 0);
    m_registry.set_mode(FakeMovieRegistry::Mode::raw);
    m_registry.set_raw_answer(largest);
    int32_t mid = 0;
    EXPECT_EQ(get_mid(m_client, mid), 0);
    EXPECT_EQ(mid, 9);
}

// -1 stands for failing to connect, whether refused or timed out.
TEST_F(MovieUnionClientTest, NoConnectionGivesMinusOne) {
    uint16_t closed_port;
    {
        FakeMovieRegistry gone;
        closed_port = gone.port();
    }
    EXPECT_EQ(client_for(closed_port).notice_service_on("K"), -1);

    // A registry that never completes the connection ends the call at the connect time-outs.
    StalledListener silent;
    const MovieUnionClient stalled = client_for(silent.port());
    // Runs on another thread with a 60-second guard, so a hang fails the test instead of blocking
    // it.
    auto result = std::async(std::launch::async, [&] { return stalled.notice_service_off("K"); });
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(result.get(), -1);
}

TEST_F(MovieUnionClientTest, RequestTooLargeForTheBufferIsNotSent) {
    int32_t mid = 42;
    const std::string huge_path(MovieUnionClient::kBufferSize, 'p');
    // A VOD path of kBufferSize bytes cannot fit the frame, so nothing is sent and -1 returned;
    // the following call shows the client still works.
    EXPECT_EQ(m_client.get_mid_of_movie("K", huge_path, "u", kCid, 1, 1, mid), -1);
    EXPECT_EQ(mid, 42);
    EXPECT_EQ(m_client.notice_service_on("K"), 0);
    EXPECT_EQ(m_registry.requests().size(), 1u);
}

// The fake's own check, which the frames above pass: a frame changed after signing is refused.
TEST(FakeMovieRegistry, RefusesAFrameChangedAfterSigning) {
    FakeMovieRegistry registry;
    std::vector<uint8_t> frame;
    ASSERT_TRUE(MovieUnionClient::build_request(
        MovieUnionClient::kNoticeServiceOn, {{MovieUnionClient::kItemServerKey, "KEY1"}}, frame));
    // Offset 9 lies past the 5-byte header and the item's 2-byte type and 2-byte length; flipping
    // bit 0 turns 'K' into 'J'.
    frame[9] ^= 1;  // first byte of the server key
    HubSocket socket;
    ASSERT_TRUE(socket.connect("127.0.0.1", registry.port(), 5000));
    ASSERT_TRUE(socket.set_timeouts(5000, 5000));
    ASSERT_EQ(socket.send_all(frame.data(), frame.size()), static_cast<int64_t>(frame.size()));
    uint8_t header[MovieUnionClient::kHeaderLength];
    size_t received = 0;
    // recv_exact returns 1 once the whole header is in; byte 4 holds the result.
    ASSERT_EQ(socket.recv_exact(header, sizeof header, received), 1);
    EXPECT_EQ(header[4], FakeMovieRegistry::kBadSignatureResult);
    ASSERT_TRUE(registry.wait_for(1));
    EXPECT_FALSE(registry.requests()[0].signature_ok);
    EXPECT_EQ(registry.requests()[0].text(1), "JEY1");
}
