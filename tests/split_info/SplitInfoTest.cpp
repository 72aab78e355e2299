/*
 * Checks how read_split_info cuts ASF and RealMedia films into header, body and tail, and how it
 * derives bit rate and play length. One suite has ffmpeg encode a real ASF film and a real RM film
 * once per run, then compares the parsed regions with fields read straight from the file bytes.
 * The SplitInfoParse tests use the builders' synthetic layouts to pin the bit rate rules, the
 * limits and each rejected input. Small helpers read little-endian and big-endian integers and
 * patch big-endian fields in place.
 */
#include "split_info/SplitInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "common/Text.h"
#include "hashing/Hash.h"
#include "split_info/VodMd5File.h"
#include "support/MediaBuilder.h"
#include "support/TempDir.h"

namespace tarn {
namespace {

// Reads `width` bytes starting at pos as little-endian, working from the highest byte down; bytes
// 01 02 with width 2 give 0x0201.
uint64_t le_at(const std::string& s, size_t pos, int width) {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(s[pos + i]);
    return v;
}

// Reads four bytes as big-endian: 00 00 01 00 gives 256.
uint32_t be32_at(const std::string& s, size_t pos) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v = (v << 8) | static_cast<uint8_t>(s[pos + i]);
    return v;
}

// Writes v most significant byte first, the inverse of be32_at; pos + 4 must lie within s.
void put_be32(std::string& s, size_t pos, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s[pos + i] = static_cast<char>(v >> (8 * (3 - i)));
}

// The explicit length of 16 is needed because these byte patterns contain zero bytes, which would
// end a C string early.
const std::string kFilePropertiesGuid(
    "\xA1\xDC\xAB\x8C\x47\xA9\xCF\x11\x8E\xE4\x00\xC0\x0C\x20\x53\x65", 16);
const std::string kSimpleIndexGuid(
    "\x90\x08\x00\x33\xB1\xE5\xCF\x11\x89\xF4\x00\xA0\xC9\x03\x49\xCB", 16);

// Films written by an outside encoder, made once for the whole suite.
class RealMedia : public ::testing::Test {
protected:
    // Runs once for the suite. Without ffmpeg it returns with both paths empty, and SetUp then
    // skips every test.
    static void SetUpTestSuite() {
        s_dir = std::make_unique<test::TempDir>();
        if (std::system("ffmpeg -version >/dev/null 2>&1") != 0)
            return;
        const std::string common =
            " -hide_banner -loglevel error -y -bitexact -fflags +bitexact -flags +bitexact";
        const std::string asf = s_dir->path() + "/film.wmv";
        const std::string rm = s_dir->path() + "/film.rm";
        std::string cmd = "ffmpeg" + common +
                          " -f lavfi -i testsrc=size=160x120:rate=10"
                          " -f lavfi -i sine=frequency=440:sample_rate=22050 -t 3"
                          " -c:v wmv2 -b:v 200k -c:a wmav2 -b:a 32k -f asf " +
                          asf;
        // A path is recorded only when ffmpeg succeeds, so a film that failed to encode leaves its
        // path empty.
        if (std::system(cmd.c_str()) == 0)
            s_asf = asf;
        // The RM film runs 12 s, above the 10 s limit, so its bit rate is derived from file size
        // and duration.
        cmd = "ffmpeg" + common +
              " -f lavfi -i testsrc=size=160x128:rate=10"
              " -f lavfi -i sine=frequency=440:sample_rate=44100 -t 12"
              " -c:v rv10 -b:v 200k -c:a ac3 -b:a 64k -f rm " +
              rm;
        if (std::system(cmd.c_str()) == 0)
            s_rm = rm;
    }
    static void TearDownTestSuite() { s_dir.reset(); }

    void SetUp() override {
        if (s_asf.empty() || s_rm.empty())
            GTEST_SKIP() << "ffmpeg cannot write the test films";
    }

    static std::unique_ptr<test::TempDir> s_dir;
    static std::string s_asf;
    static std::string s_rm;
};

std::unique_ptr<test::TempDir> RealMedia::s_dir;
std::string RealMedia::s_asf;
std::string RealMedia::s_rm;

TEST_F(RealMedia, AsfRegionsComeFromTheFileProperties) {
    const std::string bytes = test::read_whole_file(s_asf);
    const size_t props = bytes.find(kFilePropertiesGuid);
    const size_t index = bytes.find(kSimpleIndexGuid);
    ASSERT_NE(props, std::string::npos);
    ASSERT_NE(index, std::string::npos);
    // The 64-bit little-endian value at byte 16, plus 50.
    const uint64_t header_end = le_at(bytes, 16, 8) + 50;
    const uint64_t packets = le_at(bytes, props + 56, 8);
    // Dividing by 10,000,000 keeps only whole seconds, the same rounding BitRateRules expects,
    // where 29999999 becomes 2.
    const uint64_t seconds = le_at(bytes, props + 72, 8) / 10000000;

    SplitInfo info;
    ASSERT_TRUE(read_split_info(s_asf, info));
    EXPECT_EQ(info.file_size, bytes.size());
    EXPECT_EQ(info.header_end, header_end);
    EXPECT_EQ(info.packet_size, 3200u);  // the encoder's packet size
    EXPECT_EQ(info.play_value, packets);
    // The body is exactly packets × 3200 bytes past the header.
    EXPECT_EQ(info.data_end, header_end + packets * 3200);
    EXPECT_EQ(info.data_end, index);  // the packets end where the index begins
    EXPECT_EQ(info.tail_size, bytes.size() - index);
    ASSERT_GE(seconds, 2u);
    // The division comes before the multiplication: a 100001-byte film of 3 s gives 33333 × 8 =
    // 266664.
    EXPECT_EQ(info.bit_rate, bytes.size() / seconds * 8);
    EXPECT_EQ(vod_length(info), bytes.size() * 8 / info.bit_rate);
}

TEST_F(RealMedia, AsfVodMd5CoversTheFilmAndVerifies) {
    const std::string bytes = test::read_whole_file(s_asf);
    const std::string vodmd5 = s_dir->path() + "/film.wmv.vodmd5";
    SplitInfo info;
    ASSERT_TRUE(generate_split_info(s_asf, info, vodmd5));
    // A body under 2097152 bytes gives a single BSINFO line, so the three pieces below describe
    // the whole file.
    ASSERT_LT(info.data_end - info.header_end, 2097152u);  // one body chunk

    std::string expected;
    std::string digests;
    const struct {
        const char* tag;
        uint64_t start;
        uint64_t end;
    } pieces[] = {{"HEADER", 0, info.header_end},
                  {"BSINFO", info.header_end, info.data_end},
                  {"INDEXB", info.data_end, bytes.size()}};
    // Each piece gives a "tag start length hex" line, and its raw digest is appended in file order
    // for the FINISHED digest.
    for (const auto& p : pieces) {
        uint8_t d[16];
        md5(bytes.data() + p.start, p.end - p.start, d);
        digests.append(reinterpret_cast<const char*>(d), 16);
        expected += std::string(p.tag) + " " + std::to_string(p.start) + " " +
                    std::to_string(p.end - p.start) + " " + hex_encode(d, 16) + "\n";
    }
    uint8_t d[16];
    md5(digests.data(), digests.size(), d);
    expected += "FINISHED 0 0 " + hex_encode(d, 16) + "\n";
    EXPECT_EQ(test::read_whole_file(vodmd5), expected);
    EXPECT_TRUE(verify_vod_file(s_asf, vodmd5));
}

TEST_F(RealMedia, RealMediaNeedsAnIndexAfterTheData) {
    // The encoder leaves the PROP index offset at 0: not above the data offset.
    SplitInfo info;
    // With the index offset left at 0, an unpatched film must be refused.
    EXPECT_FALSE(read_split_info(s_rm, info));

    // Append an index chunk and point PROP at it.
    std::string bytes = test::read_whole_file(s_rm);
    const size_t prop = bytes.find("PROP");
    ASSERT_NE(prop, std::string::npos);
    // PROP fields read as big-endian at fixed offsets: the data offset at +42 and the duration in
    // milliseconds at +30; the index offset is written at +38.
    const uint32_t data_offset = be32_at(bytes, prop + 42);
    const uint32_t duration_ms = be32_at(bytes, prop + 30);
    // The index is appended at the current end of the file, so its offset is the old file size.
    const uint32_t index_offset = static_cast<uint32_t>(bytes.size());
    ASSERT_EQ(bytes.compare(data_offset, 4, "DATA"), 0);
    put_be32(bytes, prop + 38, index_offset);
    // The appended chunk is 20 bytes in all, which is the tail_size expected below.
    bytes += std::string("INDX\x00\x00\x00\x14\x00\x00", 10) + std::string(10, '\0');
    const std::string path = s_dir->write("indexed.rm", bytes);

    ASSERT_TRUE(read_split_info(path, info));
    EXPECT_EQ(info.header_end, data_offset);
    EXPECT_EQ(info.data_end, index_offset);
    EXPECT_EQ(info.tail_size, 20u);
    EXPECT_EQ(info.file_size, bytes.size());
    ASSERT_GT(duration_ms, 10000u);
    // Above 10 s the rate is file size divided by whole seconds, times 8.
    EXPECT_EQ(info.bit_rate, bytes.size() / (duration_ms / 1000) * 8);
    // Only ASF sets these two fields; RM leaves them at 0.
    EXPECT_EQ(info.packet_size, 0u);
    EXPECT_EQ(info.play_value, 0u);
}

TEST(SplitInfoParse, BitRateRules) {
    test::TempDir dir;
    // RealMedia: above 10 s the rate comes from size and duration, else from PROP.
    test::RmLayout rm;
    // Exactly 10000 ms is not above the limit, so the rate comes from PROP: 64000 here.
    rm.duration_ms = 10000;
    std::string bytes = test::build_rm(rm);
    SplitInfo info;
    ASSERT_TRUE(read_split_info(dir.write("a.rm", bytes), info));
    EXPECT_EQ(info.bit_rate, 64000u);
    EXPECT_EQ(info.header_end, test::kRmHeadersSize);
    EXPECT_EQ(info.data_end, test::kRmHeadersSize + 1000);
    EXPECT_EQ(info.tail_size, 20u);

    // 10001 ms becomes 10 whole seconds once divided by 1000, so the rate is size / 10 × 8.
    rm.duration_ms = 10001;
    bytes = test::build_rm(rm);
    ASSERT_TRUE(read_split_info(dir.write("b.rm", bytes), info));
    EXPECT_EQ(info.bit_rate, bytes.size() / 10 * 8);

    // ASF: whole seconds of the send duration; the real size wins over the stored one.
    test::AsfLayout asf;
    // 29999999 divided by 10,000,000 gives 2 whole seconds; a stored file size of 123 must not
    // replace the real size.
    asf.send_duration = 29999999;
    asf.stored_file_size = 123;
    bytes = test::build_asf(asf);
    ASSERT_TRUE(read_split_info(dir.write("c.wmv", bytes), info));
    EXPECT_EQ(info.file_size, bytes.size());
    EXPECT_EQ(info.bit_rate, bytes.size() / 2 * 8);
    EXPECT_EQ(info.packet_size, 100u);
    EXPECT_EQ(info.play_value, 4u);
    // 4 packets of 100 bytes make a 400-byte body.
    EXPECT_EQ(info.data_end - info.header_end, 400u);
    EXPECT_EQ(info.tail_size, 56u);
    EXPECT_EQ(vod_length(info), bytes.size() * 8 / info.bit_rate);
    // A SplitInfo with a zero bit rate gives length 0 and no division.
    EXPECT_EQ(vod_length(SplitInfo{}), 0u);  // unknown rate, no division by zero
}

TEST(SplitInfoParse, Rejections) {
    test::TempDir dir;
    // Each builder starts from the default layout and changes one field, so only that change can
    // cause the rejection.
    auto asf = [](auto change) {
        test::AsfLayout layout;
        change(layout);
        return test::build_asf(layout);
    };
    auto rm = [](auto change) {
        test::RmLayout layout;
        change(layout);
        return test::build_rm(layout);
    };
    std::string asf_ok = asf([](test::AsfLayout&) {});
    // Cut to 100 bytes, so the header extends past the end of the file.
    std::string header_past_end = asf_ok.substr(0, 100);

    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"asf packet size 0", asf([](test::AsfLayout& s) { s.packet_size = 0; })},
        {"asf packet count 0", asf([](test::AsfLayout& s) { s.packets = 0; })},
        {"asf duration under one second",
         asf([](test::AsfLayout& s) { s.send_duration = 9999999; })},
        {"asf shorter than its header", header_past_end},
        {"asf without file properties",
         asf([](test::AsfLayout& s) { s.with_file_properties = false; })},
        {"asf packets past the end", asf([](test::AsfLayout& s) {
             // 399 bytes cannot hold 4 packets of 100, and with no index the short body ends the
             // file.
             s.data_bytes = 399;
             s.with_index = false;
         })},
        {"rm index offset equal to data offset",
         rm([](test::RmLayout& s) { s.index_offset = test::kRmHeadersSize; })},
        {"rm index offset below data offset", rm([](test::RmLayout& s) { s.index_offset = 10; })},
        {"rm index offset past the end", rm([](test::RmLayout& s) { s.index_offset = 100000; })},
        {"rm without PROP", rm([](test::RmLayout& s) { s.with_prop = false; })},
        {"unknown type", "RIFF\x24\x00\x00\x00WAVEfmt " + std::string(100, '\0')},
        {"empty file", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SplitInfo info;
        // Preset to a nonzero value so the loop can check that a failed read resets bit_rate to 0.
        info.bit_rate = 7;
        EXPECT_FALSE(read_split_info(dir.write("f", c.bytes), info));
        EXPECT_EQ(info.bit_rate, 0u);
    }
    SplitInfo info;
    EXPECT_FALSE(read_split_info(dir.path() + "/missing.wmv", info));
    // The limits themselves are accepted.
    EXPECT_TRUE(read_split_info(
        dir.write("g", asf([](test::AsfLayout& s) { s.send_duration = 10000000; })), info));
    // An index offset at kRmHeadersSize + 1020 is the end of a default film (a 1000-byte body plus
    // the 20-byte index), so it is accepted and leaves an empty tail.
    EXPECT_TRUE(read_split_info(
        dir.write("h", rm([](test::RmLayout& s) { s.index_offset = test::kRmHeadersSize + 1020; })),
        info));
    EXPECT_EQ(info.tail_size, 0u);
}

}  // namespace
}  // namespace tarn
