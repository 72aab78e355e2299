// Film descriptions: the message as laid out, the reading of .vodmd5 files, and the exchange
// with fake film information servers on 127.0.0.1.
#include "distserver/hub/MovieInfoSender.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "HubTestSupport.h"
#include "distserver/catalogue/FileUtil.h"
#include "p2scommand/P2SCipher.h"
#include "support/FakeStsServer.h"
#include "support/LogCapture.h"

using namespace tarn;
using tarn::test::FakeStsServer;
using tarn::test::LogCapture;
using Wire = tarn::test::HubWire;

namespace {

// Short time-outs keep the failing exchanges quick.
const MovieInfoSender::Timeouts kShort{1000, 2000};
const std::string kMd5A(32, 'A');
// Mixes lower- and upper-case hex, so the parsed digest, first byte 0x01 and last 0xEF, shows both
// cases are read.
const std::string kMd5B = "0123456789abcdef0123456789ABCDEF";

// Two pieces of 100 and 250 bytes that together cover the 350-byte file_size.
movie_info_struct sample() {
    movie_info_struct info;
    info.cid = test::make_id(1);
    info.gcid = test::make_id(2, 0xEE);
    info.file_size = 350;
    info.name = "a.rmvb";
    info.desc = "h";
    info.url = "http://h:8000/0/v";
    movie_info_struct::Piece first;
    first.length = 100;
    std::fill(first.md5, first.md5 + 16, 0x11);
    movie_info_struct::Piece second;
    second.length = 250;
    std::fill(second.md5, second.md5 + 16, 0x22);
    info.pieces = {first, second};
    return info;
}

TEST(MovieInfo, BodyAndMessageLayout) {
    const movie_info_struct info = sample();
    // The body starts with the type byte 215, then length-prefixed URL, name and description, the
    // CID, the 64-bit size, the GCID, the piece count and, per piece, its length-prefixed MD5 and
    // its length.
    const Wire body = Wire()
                          .u8(215)
                          .u32(17)
                          .text("http://h:8000/0/v")
                          .u32(6)
                          .text("a.rmvb")
                          .u32(1)
                          .text("h")
                          .u32(20)
                          .u8(1)
                          .fill(19, 0)
                          .u64(350)
                          .u32(20)
                          .u8(2)
                          .fill(19, 0xEE)
                          .u32(2)
                          .u32(16)
                          .fill(16, 0x11)
                          .u32(100)
                          .u32(16)
                          .fill(16, 0x22)
                          .u32(250);
    // 73 fixed bytes (1 type, three 4-byte string lengths, 4 + 20 for each of CID and GCID, 8 for
    // the size, 4 for the piece count) plus string bytes 17 + 6 + 1 and 24 per piece: 145 in all.
    ASSERT_EQ(info.encoded_length(), 73u + 17 + 6 + 1 + 48);
    EXPECT_EQ(info.encode(), body.bytes());

    // Version 1, sequence 0, the encrypted length; the body under the header's own key.
    std::vector<uint8_t> message = info.build_message();
    // The 145-byte body becomes 160 bytes once encrypted, behind a 12-byte plain header.
    ASSERT_EQ(message.size(), 12u + 160);
    EXPECT_EQ(std::vector<uint8_t>(message.begin(), message.begin() + 12),
              Wire().u32(1).u32(0).u32(160).bytes());
    uint8_t key[P2SCipher::kKeyLength];
    // The key comes from the message's own leading bytes, and decrypt reports the plain length,
    // which must give back the 145-byte body.
    P2SCipher::derive_key(message.data(), key);
    uint32_t plain = 0;
    ASSERT_TRUE(P2SCipher::decrypt(key, message.data() + 12, 160, plain));
    EXPECT_EQ(std::vector<uint8_t>(message.begin() + 12, message.begin() + 12 + plain),
              body.bytes());
}

// Each .vodmd5 line holds a tag, an offset, a length and a 32-digit MD5; the reader wants pieces
// that start where the previous one ended, lengths summing to the file size and a well-formed
// final digest.
TEST(MovieInfo, Vodmd5PiecesMustFollowEachOtherAndCoverTheFile) {
    test::TempDir dir;
    struct Case {
        const char* what;
        std::string text;
        uint64_t size;
        size_t pieces;  // 0: refused
        const char* log;
    };
    // "gap" starts at 101 instead of 100, "short" covers 100 of 350 bytes, "bad digest" has
    // non-hex text, "bad final digest" has only two digits; the FINISHED line adds no piece.
    const Case cases[] = {
        {"whole",
         "HEADER 0 100 " + kMd5A + "\nBSINFO 100 250 " + kMd5B + "\nFINISHED 0 0 " + kMd5A + "\n",
         350, 2, "success read md5file"},
        {"gap", "HEADER 0 100 " + kMd5A + "\nBSINFO 101 249 " + kMd5B + "\n", 350, 0,
         "has wrong 2 line data,so con not report movie_info to sts"},
        {"short", "HEADER 0 100 " + kMd5A + "\nFINISHED 0 0 " + kMd5A + "\n", 350, 0,
         "has  wrong data, filesize is:350, but the sum of all block is :100"},
        {"bad digest", "HEADER 0 100 " + kMd5A + "\nBSINFO 100 250 XYZ\n", 350, 0,
         "has  2 line  error md5 data ,so con not report movie_info to sts"},
        {"bad final digest", "HEADER 0 350 " + kMd5A + "\nFINISHED 0 0 12\n", 350, 0,
         "has error md5 check data ,so can not report movie_info to sts"},
    };
    for (const Case& c : cases) {
        const std::string path = dir.write("v.vodmd5", c.text);
        LogCapture log("MovieInfoSender");
        std::vector<movie_info_struct::Piece> pieces;
        // read_vodmd5 returns true only in the case that expects pieces.
        EXPECT_EQ(movie_info_struct::read_vodmd5(path, c.size, pieces), c.pieces > 0) << c.what;
        if (c.pieces > 0) {
            ASSERT_EQ(pieces.size(), c.pieces) << c.what;
            // Only the "whole" case gets here, so index 1 is the BSINFO piece.
            EXPECT_EQ(pieces[1].length, 250u);
            EXPECT_EQ(pieces[1].md5[0], 0x01);
            EXPECT_EQ(pieces[1].md5[15], 0xEF);
        }
        EXPECT_TRUE(log.contains(c.log)) << c.what << ": " << c.log;
    }
    std::vector<movie_info_struct::Piece> pieces;
    // A missing file is refused.
    EXPECT_FALSE(movie_info_struct::read_vodmd5(dir.path() + "/none.vodmd5", 1, pieces));
}

// Two fake servers stand for the tel and cnc servers that every description goes to.
class MovieInfoSenderTest : public ::testing::Test, public test::HubFixture {
protected:
    FakeStsServer tel;
    FakeStsServer cnc;

    StsSettings sts_settings() {
        StsSettings s;
        s.tel_sts = HubEndpoint("127.0.0.1", tel.port());
        s.cnc_sts = HubEndpoint("127.0.0.1", cnc.port());
        s.system_file_path = dir.path() + "/sysfile/";
        s.vodurl_host = "vod.example";
        s.upload_port = 8000;
        return s;
    }

    // Each call also writes the film's .vodmd5 file under sysfile, at the side path the sender
    // reads.
    HubFileEntry film() {
        HubFileEntry f;
        f.path = "/films/a.rmvb";
        f.file_size = 350;
        f.cid = test::make_id(1);
        f.gcid = test::make_id(2, 0xEE);
        f.vod_path = "/0/v";
        dir.write("sysfile/" + FileUtil::side_file_path("", f.path, ".vodmd5"),
                  "HEADER 0 100 " + kMd5A + "\nBSINFO 100 250 " + kMd5B + "\nFINISHED 0 0 " +
                      kMd5A + "\n");
        return f;
    }
};

TEST_F(MovieInfoSenderTest, DescriptionGoesToBothServers) {
    MovieInfoSender sender(sts_settings(), context(), kShort);
    LogCapture log("MovieInfoSender");
    EXPECT_TRUE(sender.send_movie_file_to_sts(film()));
    for (const FakeStsServer* server : {&tel, &cnc}) {
        const std::vector<FakeStsServer::Bytes> bodies = server->bodies();
        ASSERT_EQ(bodies.size(), 1u);
        movie_info_struct expected;
        // make_movie_info joins vodurl_host, upload_port and vod_path into the URL and uses the
        // host as the description.
        ASSERT_TRUE(sender.make_movie_info(film(), expected));
        EXPECT_EQ(expected.url, "http://vod.example:8000/0/v");
        EXPECT_EQ(expected.name, "a.rmvb");
        EXPECT_EQ(expected.desc, "vod.example");
        EXPECT_EQ(bodies[0], expected.encode());
    }
    EXPECT_TRUE(log.contains("send cnc and tel sts succ !"));
}

TEST_F(MovieInfoSenderTest, AnswersAddedAndAlreadyKnownSucceed) {
    struct Case {
        FakeStsServer::Bytes answer;
        bool ok;
        const char* log;
    };
    // The first byte is the answer's command, the second its result: 216 with 0 or 1 succeeds,
    // result 2 and command 217 fail.
    const Case cases[] = {
        {{216, 0}, true, " success send add movie, the result is 0 !"},
        {{216, 1}, true, " success send add movie, the result is 1, the movie esist !"},
        {{216, 2}, false, " success send add movie, the result is unknown :2"},
        {{217, 0}, false, " receive movie rsp is not rsp cmd cmd num is :217"},
    };
    for (const Case& c : cases) {
        tel.set_answer(c.answer);
        cnc.set_answer(c.answer);
        MovieInfoSender sender(sts_settings(), context(), kShort);
        LogCapture log("MovieInfoSender");
        EXPECT_EQ(sender.send_movie_file_to_sts(film()), c.ok) << c.log;
        EXPECT_TRUE(log.contains(c.log)) << c.log;
    }
}

TEST_F(MovieInfoSenderTest, UnreachableServerFailsTheSend) {
    // The port of a fake that has already shut down, so connecting to it fails.
    uint16_t closed = 0;
    {
        FakeStsServer gone;
        closed = gone.port();
    }
    StsSettings s = sts_settings();
    s.cnc_sts = HubEndpoint("127.0.0.1", closed);
    MovieInfoSender sender(s, context(), kShort);
    LogCapture log("MovieInfoSender");
    EXPECT_FALSE(sender.send_movie_file_to_sts(film()));
    EXPECT_TRUE(log.contains(" send cnc sts failure because connect failure!"));
    EXPECT_TRUE(log.contains("send one of cnc and tel sts fail !"));
    // tel still receives its description although cnc fails.
    EXPECT_EQ(tel.bodies().size(), 1u);
}

}  // namespace
