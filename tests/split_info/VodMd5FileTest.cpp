/*
 * Checks the .vodmd5 text file that generate_split_info writes and verify_vod_file reads back.
 * Helpers rebuild the expected text on their own: md5_hex hashes one piece and appends its raw
 * digest to a running string, line formats "tag start length HEX", and finished hashes the
 * collected digests. The VodMd5 fixture builds an RM film with a chosen body size and keeps its
 * bytes, so expected digests come from the same data. The tests cover chunk sizes, one whole
 * literal file, damaged files that must fail verification, and failures that must leave no file
 * behind.
 */
#include "split_info/VodMd5File.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/Text.h"
#include "hashing/Hash.h"
#include "support/MediaBuilder.h"
#include "support/TempDir.h"

namespace tarn {
namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Digests must be appended in piece order, because finished() hashes their concatenation.
std::string md5_hex(const std::string& bytes, uint64_t start, uint64_t length,
                    std::string& digests) {
    uint8_t d[16];
    md5(bytes.data() + start, length, d);
    digests.append(reinterpret_cast<const char*>(d), 16);
    return hex_encode(d, 16);
}

std::string line(const char* tag, uint64_t start, uint64_t length, const std::string& hex) {
    char text[128];
    snprintf(text, sizeof text, "%s %" PRIu64 " %" PRIu64 " %s\n", tag, start, length, hex.c_str());
    return text;
}

// The FINISHED line carries 0 for start and length, and its digest covers the raw piece digests
// rather than the film.
std::string finished(const std::string& digests) {
    uint8_t d[16];
    md5(digests.data(), digests.size(), d);
    return "FINISHED 0 0 " + hex_encode(d, 16) + "\n";
}

class VodMd5 : public ::testing::Test {
protected:
    // Overwrites film.rm and m_bytes on each call, so vodmd5() always sits beside the latest film.
    std::string film(uint32_t body) {
        test::RmLayout layout;
        layout.data_bytes = body;
        m_bytes = test::build_rm(layout);
        return m_dir.write("film.rm", m_bytes);
    }
    std::string vodmd5() const { return m_dir.path() + "/film.rm.vodmd5"; }

    test::TempDir m_dir;
    std::string m_bytes;
};

// The body is cut into 2 MiB chunks, the last one shorter; each line's digest covers exactly
// its piece of the film.
TEST_F(VodMd5, ChunksTheBodyAt2MiB) {
    // 4194304 is exactly two 2 MiB chunks; one byte more adds a third chunk of 1 byte; a 1-byte
    // body is a single short chunk.
    const uint64_t h = test::kRmHeadersSize;
    struct Case {
        uint32_t body;
        std::vector<uint64_t> chunks;
    } cases[] = {
        {4194304, {2097152, 2097152}},
        {4194305, {2097152, 2097152, 1}},
        {1, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const std::string media = film(c.body);
        int pieces_done = 0;
        SplitInfo info;
        // The callback counts progress steps.
        ASSERT_TRUE(generate_split_info(media, info, vodmd5(), [&] { ++pieces_done; }));
        EXPECT_EQ(info.header_end, h);
        EXPECT_EQ(info.data_end, h + c.body);

        std::string digests;
        std::string expected = line("HEADER", 0, h, md5_hex(m_bytes, 0, h, digests));
        uint64_t pos = h;
        for (uint64_t len : c.chunks) {
            expected += line("BSINFO", pos, len, md5_hex(m_bytes, pos, len, digests));
            pos += len;
        }
        expected += line("INDEXB", pos, 20, md5_hex(m_bytes, pos, 20, digests));
        expected += finished(digests);
        EXPECT_EQ(test::read_whole_file(vodmd5()), expected);
        // One progress step per piece.
        EXPECT_EQ(pieces_done, static_cast<int>(c.chunks.size() + 2));
        EXPECT_TRUE(verify_vod_file(media, vodmd5()));
    }
}

// The whole file for a 92-byte film: digests computed independently (Python hashlib) from the
// bytes the builder lays out.
TEST_F(VodMd5, LiteralFileOfASmallFilm) {
    const std::string media = film(4);
    // 68 header bytes + a 4-byte body + a 20-byte index make 92.
    ASSERT_EQ(m_bytes.size(), 92u);
    SplitInfo info;
    ASSERT_TRUE(generate_split_info(media, info, vodmd5()));
    EXPECT_EQ(test::read_whole_file(vodmd5()),
              "HEADER 0 68 65E8CE2A1AD2AC560767174B975B4857\n"
              "BSINFO 68 4 E44F9E348E41CB272EFA87387728571B\n"
              "INDEXB 72 20 9FD0F967119E83AADB7492A00AB76739\n"
              "FINISHED 0 0 BBCCBC99EDD8907B0C9CFAE757F15828\n");
}

TEST_F(VodMd5, VerifyRejectsDamagedFiles) {
    const std::string media = film(4194305);
    SplitInfo info;
    ASSERT_TRUE(generate_split_info(media, info, vodmd5()));
    const std::string good = test::read_whole_file(vodmd5());
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < good.size();) {
        size_t end = good.find('\n', pos);
        lines.push_back(good.substr(pos, end + 1 - pos));
        pos = end + 1;
    }
    // A body of 4194305 bytes makes three BSINFO lines.
    ASSERT_EQ(lines.size(), 6u);  // HEADER, 3 BSINFO, INDEXB, FINISHED
    auto join = [&](std::vector<std::string> ls) {
        std::string s;
        for (const auto& l : ls)
            s += l;
        return s;
    };
    std::vector<std::string> missing_middle = lines;
    // Removes the second BSINFO line, leaving a gap between the pieces.
    missing_middle.erase(missing_middle.begin() + 2);
    std::vector<std::string> one_byte_short = lines;
    // Shortens INDEXB from 20 to 19, so the film's last byte is left uncovered.
    one_byte_short[4] = one_byte_short[4].replace(one_byte_short[4].find(" 20 "), 4, " 19 ");
    std::vector<std::string> bad_final = lines;
    // "FINISHED 0 0 " is 13 characters, so index 20 falls inside the digest; switching between A
    // and B always changes it.
    bad_final[5][20] = bad_final[5][20] == 'A' ? 'B' : 'A';
    std::vector<std::string> three_fields = lines;
    three_fields[1] = "BSINFO 68 2097152\n";
    std::vector<std::string> bad_digest = lines;
    bad_digest[1] = line("BSINFO", 68, 2097152, "XYZ");
    std::vector<std::string> no_finished = lines;
    no_finished.pop_back();

    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"missing middle line", join(missing_middle)},
        {"lengths one byte short", join(one_byte_short)},
        {"wrong final digest", join(bad_final)},
        {"three fields", join(three_fields)},
        {"digest not 32 hex digits", join(bad_digest)},
        {"no FINISHED line", join(no_finished)},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every damaged text is written to one file name in turn.
        EXPECT_FALSE(verify_vod_file(media, m_dir.write("damaged.vodmd5", c.text)));
    }
    EXPECT_FALSE(verify_vod_file(media, m_dir.path() + "/missing.vodmd5"));
    // The media file grew: the pieces no longer cover it.
    EXPECT_FALSE(verify_vod_file(m_dir.write("longer.rm", m_bytes + "x"), vodmd5()));
    // Windows line ends are trimmed with the digest.
    std::string crlf;
    // Replaces each trailing "\n" with "\r\n".
    for (const auto& l : lines)
        crlf += l.substr(0, l.size() - 1) + "\r\n";
    EXPECT_TRUE(verify_vod_file(media, m_dir.write("crlf.vodmd5", crlf)));
}

TEST_F(VodMd5, FailuresLeaveNoVodMd5File) {
    // An empty index region: the film cannot be split, and an older file does not survive.
    test::RmLayout layout;
    // No index bytes: the film cannot be split. A stale vodmd5 is written first, so the test can
    // show that the failure removes it.
    layout.index_bytes = 0;
    const std::string media = m_dir.write("noindex.rm", test::build_rm(layout));
    m_dir.write("film.rm.vodmd5", "HEADER 0 68 00000000000000000000000000000000\n");
    SplitInfo info;
    EXPECT_FALSE(generate_split_info(media, info, vodmd5()));
    EXPECT_FALSE(exists(vodmd5()));

    // Unparseable or missing films and an unwritable target.
    EXPECT_FALSE(generate_split_info(m_dir.write("x.rm", "junk"), info, vodmd5()));
    EXPECT_FALSE(generate_split_info(m_dir.path() + "/missing.rm", info, vodmd5()));
    // The target directory does not exist; film(10) still writes film.rm, and the check below
    // confirms that no vodmd5 appears at the default path.
    EXPECT_FALSE(generate_split_info(film(10), info, m_dir.path() + "/no/dir/film.vodmd5"));
    EXPECT_FALSE(exists(vodmd5()));
}

}  // namespace
}  // namespace tarn
