/*
 * Tests the FileUtil routines that identify seed files. These cover BCID block sizing, the CID
 * digest over parts of a file, and the GCID over per-block BCIDs with scan progress. They also
 * cover writing and reading .xcid side files, MD5 sums with .md5 parsing, and side-file path
 * building. Each test writes its input to a TempDir, a sparse file or a sysfs attribute. It
 * compares the results with fixed hex digests, return codes and logged text.
 */
#include "distserver/catalogue/FileUtil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "common/Text.h"
#include "common/scanstat.h"
#include "hashing/Hash.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace tarn {
namespace {

// Deterministic content that repeats only every 251 bytes, so a part read from a wrong offset
// changes the digest.
std::string pattern(size_t n, int seed = 0) {
    std::string s(n, '\0');
    // The seed shifts every byte, so markers written with different seeds differ at the same
    // offset; with seed 0, byte 0 is 7 and byte 1 is 38.
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 31 + 7 + seed) % 251);
    return s;
}

// Returns an empty string for any nonzero return code or a length other than 20, so a failed hash
// cannot match an expected digest; rc exposes the code when a caller needs to tell failures apart.
std::string cid_hex(const std::string& path, int* rc = nullptr) {
    uint8_t cid[20];
    uint32_t len = sizeof cid;
    int r = FileUtil::calc_cid(path, cid, &len);
    if (rc != nullptr)
        *rc = r;
    return r == 0 && len == 20 ? hex_encode(cid, 20) : "";
}

// The table shows 256 KiB blocks up to 512 blocks, doubling the block size whenever the count
// would pass 512, up to 2 MiB; after that the count grows, e.g. 600 MiB / 2 MiB = 300 blocks. An
// empty file has block size 0 and no blocks.
TEST(BcidBlockSize, FollowsFileSize) {
    struct Case {
        uint64_t size;
        uint32_t block_size;
        uint64_t blocks;
    } cases[] = {
        {0, 0, 0},
        {1, 262144, 1},
        {134217728, 262144, 512},  // 128 MiB
        {134217729, 524288, 257},  // one byte more
        {268435456, 524288, 512},  // 256 MiB
        {268435457, 1048576, 257},
        {536870913, 2097152, 257},
        {629145600, 2097152, 300},        // 600 MiB
        {2147483648ULL, 2097152, 1024},   // 2 GiB
        {10737418240ULL, 2097152, 5120},  // 10 GiB: no cap on the block count
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(FileUtil::calc_bcid_block_size(c.size), c.block_size);
        EXPECT_EQ(FileUtil::calc_bcid_block_count(c.size), c.blocks);
    }
}

// Codes seen here: -1 for a length below 20, an empty path or a null buffer; -2 for a missing
// file; -3 for a file that exists but is too small.
TEST(CalcCid, RejectsBadArgumentsMissingAndTinyFiles) {
    test::TempDir dir;
    const std::string f59 = dir.write("f59", pattern(59));
    uint8_t cid[20];
    uint32_t len = 19;
    EXPECT_EQ(FileUtil::calc_cid(f59, cid, &len), -1);
    len = 20;
    EXPECT_EQ(FileUtil::calc_cid("", cid, &len), -1);
    EXPECT_EQ(FileUtil::calc_cid(f59, nullptr, &len), -1);
    EXPECT_EQ(FileUtil::calc_cid(dir.path() + "/missing", cid, &len), -2);
    // The next test hashes a 60-byte file successfully, so 59 bytes is just below the smallest
    // size calc_cid accepts.
    EXPECT_EQ(FileUtil::calc_cid(f59, cid, &len), -3);
}

// Digests computed independently (Python hashlib) from the documented three-part rule.
TEST(CalcCid, MatchesIndependentDigests) {
    test::TempDir dir;
    struct Case {
        size_t size;
        const char* cid;
    } cases[] = {
        // The first read fills 60 bytes of a zeroed buffer; the second overwrites its first 40.
        {60, "27257270F37845F0CDA2B3A902AAB0C70337BCCC"},
        // The second part (offset 8333) returns 16667 bytes; the buffer's last 3813 bytes are
        // still bytes 16667..20479 from the first read.
        {25000, "0EFAB9223C211F925C0C5A459C4042DA72B99025"},
        {600 * 1024 + 123, "1A3A3D8C1AD9D1642A29A61F29E5825A7146E9AC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        int rc = 0;
        // Each size gets its own file name, and rc is checked on its own so a failure reports its
        // code rather than only an empty digest.
        EXPECT_EQ(cid_hex(dir.write("f" + std::to_string(c.size), pattern(c.size)), &rc), c.cid);
        EXPECT_EQ(rc, 0);
    }
}

TEST(CalcGcid, HashesBlocksInOnePassAndAdvancesScanProgress) {
    test::TempDir dir;
    // 614523 bytes with 256 KiB blocks gives 3 blocks: two full ones and 90235 bytes in the third.
    const std::string path = dir.write("f", pattern(600 * 1024 + 123));
    scanstat progress;
    // The pass is expected to leave scan_block_index at the block count, so the progress object is
    // set up for 3 blocks first.
    progress.set_block_num(3);
    uint8_t gcid[20];
    uint32_t len = sizeof gcid;
    uint32_t blocks = 0;
    std::vector<uint8_t> bcids;
    ASSERT_EQ(FileUtil::calc_gcid(path, gcid, &len, &blocks, &bcids, &progress), 0);
    EXPECT_EQ(len, 20u);
    EXPECT_EQ(blocks, 3u);
    EXPECT_EQ(hex_encode(gcid, 20), "05960BD6CBECC10E3DF46D7F0BBD1204E405EBF8");
    // One 20-byte BCID per block, so the third block's BCID starts at offset 40.
    ASSERT_EQ(bcids.size(), 60u);
    // The last block holds the remaining 88 KiB + 123 bytes.
    EXPECT_EQ(hex_encode(bcids.data() + 40, 20), "CCAC0CE087E65713A6B081F34208C3DF9758A309");
    EXPECT_EQ(progress.get_scan_stat().scan_block_index, 3);

    uint8_t again[20];
    // The optional BCID and progress outputs must not change the digest: the same file gives the
    // same GCID without them.
    EXPECT_EQ(FileUtil::calc_gcid(path, again, &len, &blocks), 0);  // without the BCID array
    EXPECT_EQ(hex_encode(again, 20), hex_encode(gcid, 20));

    // As with calc_cid, a length below 20 gives -1 and a missing file -2.
    len = 19;
    EXPECT_EQ(FileUtil::calc_gcid(path, gcid, &len, &blocks), -1);
    len = 20;
    EXPECT_EQ(FileUtil::calc_gcid(dir.path() + "/missing", gcid, &len, &blocks), -2);
}

// A file that yields fewer bytes than its size says (as one that shrinks while it is hashed)
// must end the pass instead of waiting for bytes that never come. Sysfs attributes report a
// page-sized length and hold a few bytes.
TEST(CalcGcid, EndsWhenTheFileIsShorterThanItsSize) {
    const std::string path = "/sys/kernel/mm/transparent_hugepage/enabled";
    struct stat st {};
    // Skips unless the attribute exists and stat reports more bytes than a full read returns; only
    // then does the premise of the test hold.
    if (stat(path.c_str(), &st) != 0 ||
        st.st_size <= static_cast<off_t>(test::read_whole_file(path).size()))
        GTEST_SKIP() << "no sysfs attribute that is shorter than its size";
    uint8_t gcid[20];
    uint32_t len = sizeof gcid;
    uint32_t blocks = 0;
    // Ending with -3 rather than blocking shows the short read is treated as an error.
    EXPECT_EQ(FileUtil::calc_gcid(path, gcid, &len, &blocks), -3);
}

// A sparse file, on tmpfs when there is one: there a hole reads as the shared zero page, while
// a disk file system fills the page cache with zeroed pages and the pass takes many times longer.
class SparseFile {
public:
    explicit SparseFile(const test::TempDir& fallback) {
        // mkstemp replaces the X characters in place, so templ ends up holding the real name;
        // /dev/shm is tried first and the test directory is the fallback.
        std::string templ = "/dev/shm/tarn-sparse-XXXXXX";
        int fd = mkstemp(templ.data());
        if (fd < 0) {
            templ = fallback.path() + "/sparse-XXXXXX";
            fd = mkstemp(templ.data());
        }
        if (fd >= 0) {
            // fdopen hands the descriptor to the FILE, so closing m_file also closes fd.
            m_file = fdopen(fd, "wb");
            m_path = templ;
        }
    }
    // Closes the stream and deletes the file, including the fallback path if fdopen failed after
    // mkstemp succeeded.
    ~SparseFile() {
        if (m_file != nullptr)
            fclose(m_file);
        if (!m_path.empty())
            unlink(m_path.c_str());
    }
    // Copies are deleted so the same FILE is never closed and the same path never unlinked twice.
    SparseFile(const SparseFile&) = delete;
    SparseFile& operator=(const SparseFile&) = delete;

    // Growing with ftruncate writes no data, which leaves the unwritten range as a hole.
    bool resize(uint64_t size) { return ftruncate(fileno(m_file), static_cast<off_t>(size)) == 0; }
    bool write_at(uint64_t offset, const std::string& bytes) {
        return fseeko(m_file, static_cast<off_t>(offset), SEEK_SET) == 0 &&
               fwrite(bytes.data(), 1, bytes.size(), m_file) == bytes.size() && fflush(m_file) == 0;
    }
    // False when neither location yielded a file or fdopen failed; callers must check it before
    // resize or write_at, which use m_file directly.
    bool ok() const { return m_file != nullptr; }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    FILE* m_file = nullptr;
};

// 64-bit offsets: markers past 4 GiB and at one third of the file must be hashed.
// Digests computed independently (Python hashlib).
TEST(CalcIdentifiers, FileLargerThan4GiB) {
    test::TempDir dir;
    SparseFile big(dir);
    ASSERT_TRUE(big.ok());
    // The size is 4 GiB plus 300000 bytes, so offsets past 32 bits matter both for the one-third
    // marker and for the marker just after 4 GiB.
    const uint64_t size = 4294967296ULL + 300000;
    ASSERT_TRUE(big.resize(size));
    ASSERT_TRUE(big.write_at(0, pattern(4096, 1)));
    // The 300 bytes start 100 before size / 3, so they span the one-third offset whichever way it
    // is rounded.
    ASSERT_TRUE(big.write_at(size / 3 - 100, pattern(300, 2)));
    ASSERT_TRUE(big.write_at(4294967296ULL + 5, pattern(256, 3)));
    ASSERT_TRUE(big.write_at(size - 64, pattern(64, 4)));
    const std::string& path = big.path();
    EXPECT_EQ(cid_hex(path), "1401D8B442577F219F05D8C13FA33F5FA76CF0CF");

    uint8_t gcid[20];
    uint32_t len = sizeof gcid;
    uint32_t blocks = 0;
    std::vector<uint8_t> bcids;
    ASSERT_EQ(FileUtil::calc_gcid(path, gcid, &len, &blocks, &bcids), 0);
    // At 2 MiB per block, 4 GiB fills 2048 blocks; the remaining 300000 bytes make block 2049.
    EXPECT_EQ(blocks, 2049u);
    EXPECT_EQ(hex_encode(gcid, 20), "177752D3A8A793F0D821EF272484E18B345F0CD8");
    // The last BCID covers that 300000-byte tail, which holds both the marker just past 4 GiB and
    // the final 64 bytes.
    EXPECT_EQ(hex_encode(bcids.data() + 2048 * 20, 20), "22D303B7409A4E6EEC6CB9B63C428689C8E3CCAF");
}

class XcidFile : public ::testing::Test {
protected:
    // n = 2 BCIDs, well formed: GCID = SHA-1 of the BCIDs.
    void SetUp() override {
        for (int i = 0; i < 20; ++i) {
            m_cid[i] = static_cast<uint8_t>(0xC0 + i);
            m_bcids[i] = static_cast<uint8_t>(i);
            m_bcids[20 + i] = static_cast<uint8_t>(0x80 + i);
        }
        sha1(m_bcids, sizeof m_bcids, m_gcid);
    }

    // Builds the expected file bytes: magic, block count 2, CID, GCID, the two BCIDs, an optional
    // 8-byte size and a final zero word. That is 100 bytes with the size and 92 without, so BCIDs
    // sit at offsets 48 to 87 and the size at 88.
    std::string literal(uint32_t magic, bool with_size) const {
        std::string s;
        // Appends the low byte first, so the layout is little-endian whatever the host's byte
        // order.
        auto u32 = [&](uint32_t v) {
            for (int i = 0; i < 4; ++i)
                s.push_back(static_cast<char>(v >> (8 * i)));
        };
        u32(magic);
        u32(2);
        s.append(reinterpret_cast<const char*>(m_cid), 20);
        s.append(reinterpret_cast<const char*>(m_gcid), 20);
        s.append(reinterpret_cast<const char*>(m_bcids), 40);
        if (with_size)
            s += std::string("\x01\x02\x03\x04\x05\x00\x00\x00", 8);  // 0x504030201
        u32(0);
        return s;
    }

    test::TempDir m_dir;
    uint8_t m_cid[20];
    uint8_t m_gcid[20];
    uint8_t m_bcids[40];
};

TEST_F(XcidFile, WrittenLayoutIs60Plus20nBytes) {
    const std::string path = m_dir.path() + "/a.xcid";
    // 60 + 20 × 2 = 100 bytes, matching the literal with the size included.
    ASSERT_EQ(FileUtil::write_xcid_file(path, m_cid, m_gcid, m_bcids, 2, 0x504030201ULL), 0);
    const std::string bytes = test::read_whole_file(path);
    EXPECT_EQ(bytes.size(), 100u);
    EXPECT_EQ(hex_encode(bytes), hex_encode(literal(FileUtil::kXcidMagic, true)));
    // The magic's on-disk bytes are pinned separately, so a change to kXcidMagic fails here even
    // though literal would follow it.
    EXPECT_EQ(bytes.substr(0, 4), std::string("\xC4\xB5\x27\x13", 4));

    // Zero blocks and a null CID give -1; a path whose directory does not exist gives -2.
    EXPECT_EQ(FileUtil::write_xcid_file(path, m_cid, m_gcid, m_bcids, 0, 1), -1);
    EXPECT_EQ(FileUtil::write_xcid_file(path, nullptr, m_gcid, m_bcids, 2, 1), -1);
    EXPECT_EQ(FileUtil::write_xcid_file(m_dir.path() + "/no/such/dir/a.xcid", m_cid, m_gcid,
                                        m_bcids, 2, 1),
              -2);
}

TEST_F(XcidFile, ReadersAcceptAWellFormedFile) {
    const std::string path = m_dir.write("a.xcid", literal(FileUtil::kXcidMagic, true));
    uint8_t cid[20], gcid[20];
    uint64_t size = 0;
    ASSERT_TRUE(FileUtil::read_xcid_info(path, cid, 20, gcid, 20, &size));
    EXPECT_EQ(hex_encode(cid, 20), hex_encode(m_cid, 20));
    EXPECT_EQ(hex_encode(gcid, 20), hex_encode(m_gcid, 20));
    EXPECT_EQ(size, 0x504030201ULL);

    uint8_t bcids[40];
    ASSERT_TRUE(FileUtil::read_bcid_blocks(path, bcids, 40));
    EXPECT_EQ(hex_encode(bcids, 40), hex_encode(m_bcids, 40));
    // 39 bytes cannot hold two 20-byte BCIDs, so the read is refused instead of truncated.
    EXPECT_FALSE(FileUtil::read_bcid_blocks(path, bcids, 39));  // buffer too small for 2 BCIDs

    // A well-formed file makes verify return its block count.
    EXPECT_EQ(FileUtil::verify_xcid_file(path), 2);
}

TEST_F(XcidFile, OlderMagicHasNoFileSize) {
    const std::string path = m_dir.write("old.xcid", literal(FileUtil::kXcidMagicOld, false));
    uint8_t cid[20], gcid[20], bcids[40];
    uint64_t size = 0;
    // read_xcid_info needs the file size, which the older layout lacks, while the BCID reader and
    // verify still accept that layout.
    EXPECT_FALSE(FileUtil::read_xcid_info(path, cid, 20, gcid, 20, &size));
    EXPECT_TRUE(FileUtil::read_bcid_blocks(path, bcids, 40));
    EXPECT_EQ(FileUtil::verify_xcid_file(path), 2);
}

TEST_F(XcidFile, RejectionPaths) {
    const std::string good = literal(FileUtil::kXcidMagic, true);
    std::string flipped = good;
    // Offset 75 lies in the second BCID, which starts at 68. Only verify notices the change (it
    // returns 0), so the other two readers do not check the GCID against the BCIDs.
    flipped[48 + 27] ^= 0x01;  // one byte of the second BCID
    std::string unknown_magic = good;
    unknown_magic[0] = 0x00;
    std::string zero_size = good;
    // Offsets 88 to 95 are the size field; a zero size fails only read_xcid_info.
    zero_size.replace(88, 8, std::string(8, '\0'));
    // Block count 3: 48 + 60 = 108 bytes needed for the BCIDs, 116 with the size; have 100.
    std::string more_blocks = good;
    // Byte 4 is the low byte of the block count.
    more_blocks[4] = 3;

    struct Case {
        const char* name;
        std::string bytes;
        bool info;
        bool bcids;
        int verify;
    } cases[] = {
        {"67 bytes", good.substr(0, 67), false, false, -1},
        {"one BCID byte flipped", flipped, true, true, 0},
        {"unknown magic", unknown_magic, false, false, 0},
        {"zero file size", zero_size, false, true, 2},
        {"block count beyond the file", more_blocks, false, false, 0},
        // 48 + 20n = 88 bytes hold the BCIDs but not the size.
        {"no room for the size", good.substr(0, 88), false, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = m_dir.write("x.xcid", c.bytes);
        // The 60-byte BCID buffer holds three BCIDs, so the more_blocks case fails on the file
        // length and not on the buffer size.
        uint8_t cid[20], gcid[20], bcids[60];
        uint64_t size = 0;
        EXPECT_EQ(FileUtil::read_xcid_info(path, cid, 20, gcid, 20, &size), c.info);
        EXPECT_EQ(FileUtil::read_bcid_blocks(path, bcids, sizeof bcids), c.bcids);
        EXPECT_EQ(FileUtil::verify_xcid_file(path), c.verify);
        // Capture starts after the default calls; the call with a false last argument must log
        // nothing on any of these files.
        test::LogCapture log("FileUtil");
        EXPECT_EQ(FileUtil::read_xcid_info(path, cid, 20, gcid, 20, &size, false), c.info);
        EXPECT_EQ(log.all(), "");
    }
    // Without blocks the size sits inside the 68 bytes every reader needs.
    std::string no_blocks = good.substr(0, 48) + good.substr(88, 8);
    // With no blocks the size follows the GCID at offset 48, so the 56-byte header plus 4 bytes
    // (60) is still too short, while 12 bytes of padding reach 68 and succeed.
    no_blocks[4] = 0;
    for (const bool report : {true, false}) {
        uint8_t cid[20], gcid[20];
        uint64_t size = 0;
        const std::string short_file = m_dir.write("short.xcid", no_blocks + std::string(4, '\0'));
        EXPECT_FALSE(FileUtil::read_xcid_info(short_file, cid, 20, gcid, 20, &size, report));
        const std::string padded = m_dir.write("padded.xcid", no_blocks + std::string(12, '\0'));
        ASSERT_TRUE(FileUtil::read_xcid_info(padded, cid, 20, gcid, 20, &size, report));
        EXPECT_EQ(size, 0x504030201ULL);
        EXPECT_EQ(hex_encode(gcid, 20), hex_encode(m_gcid, 20));
    }
    const std::string missing = m_dir.path() + "/missing.xcid";
    uint8_t cid[20], gcid[20];
    uint64_t size = 0;
    EXPECT_FALSE(FileUtil::read_xcid_info(missing, cid, 20, gcid, 20, &size));
    EXPECT_FALSE(FileUtil::read_bcid_blocks(missing, cid, 20));
    // A missing file gives -2 from verify, while an empty path is rejected earlier with -1.
    EXPECT_EQ(FileUtil::verify_xcid_file(missing), -2);
    EXPECT_EQ(FileUtil::verify_xcid_file(""), -1);
}

TEST(Md5Sum, CalcMatchesKnownDigests) {
    test::TempDir dir;
    struct Case {
        std::string content;
        const char* md5;
    } cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        // Spans several read chunks and ends inside one.
        {pattern(3 * 1048576 + 5), "0C61FD721B1EF11CFE9C8C79ADA867A8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content.size());
        const std::string path = dir.write("f", c.content);
        uint8_t digest[16];
        uint32_t len = sizeof digest;
        ASSERT_TRUE(FileUtil::calc_md5sum(path, digest, &len));
        EXPECT_EQ(len, 16u);
        EXPECT_EQ(hex_encode(digest, 16), c.md5);
    }
    uint8_t digest[16];
    uint32_t len = sizeof digest;
    EXPECT_FALSE(FileUtil::calc_md5sum(dir.path() + "/missing", digest, &len));
    // On failure the length is reset to 0.
    EXPECT_EQ(len, 0u);
    len = 15;
    // A 15-byte buffer is refused even though the file exists.
    EXPECT_FALSE(FileUtil::calc_md5sum(dir.path() + "/f", digest, &len));
}

TEST(Md5Sum, ReadsFirstNonBlankLine) {
    test::TempDir dir;
    // Lower case, so the comparison below shows the digest is copied out exactly as it appears in
    // the file.
    const std::string hex = "0c61fd721b1ef11cfe9c8c79ada867a8";
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    } cases[] = {
        {"blank lines first", "\n \t\r\n\n  " + hex + "\n", true},
        {"name after the digest", hex + "  film.rmvb\n", true},
        {"no newline", hex, true},
        {"first non-blank line too short", "\n" + hex.substr(1) + "\n" + hex + "\n", false},
        {"only blank lines", "\n\n  \n", false},
        // A line longer than 511 characters arrives in pieces: the leading blanks fill the
        // first piece, which trims to nothing, and the digest is in the second.
        {"long leading run", std::string(511, ' ') + hex + "\n", true},
        // NUL bytes are no blanks: a file of them holds no digest, however long.
        {"NUL lines", std::string(40000, '\0') + "\n" + hex + "\n", false},
        {"NUL inside the digest", hex.substr(0, 10) + std::string(1, '\0') + hex + "\n", false},
        {"larger than an .md5 file may be", hex + "\n" + std::string(70000, ' '), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write("f.md5", c.text);
        // 32 hex digits plus the terminating NUL.
        char out[33];
        ASSERT_EQ(FileUtil::read_md5sum_file(path, out, sizeof out), c.ok);
        if (c.ok) {
            EXPECT_EQ(std::string(out), hex);
        }
    }
    char out[33];
    EXPECT_FALSE(FileUtil::read_md5sum_file(dir.path() + "/missing.md5", out, sizeof out));
    // A 32-byte buffer has no room for the terminator, so the read is refused.
    EXPECT_FALSE(FileUtil::read_md5sum_file(dir.path() + "/f.md5", out, 32));
}

TEST(SideFilePath, FlattensTheSeedPathUnderTheSystemDirectory) {
    struct Case {
        const char* dir;
        const char* seed;
        const char* suffix;
        const char* expected;
    } cases[] = {
        {"../sysfile/", "/data/films/a.rmvb", ".idx", "../sysfile/_data_films_a.rmvb.idx"},
        {"../sysfile", "/data/films/a.rmvb", ".xcid", "../sysfile/_data_films_a.rmvb.xcid"},
        {"..\\sysfile\\", "D:\\films\\a.rmvb", ".vodmd5", "../sysfile/D__films_a.rmvb.vodmd5"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileUtil::side_file_path(c.dir, c.seed, c.suffix), c.expected);
    }
}

}  // namespace
}  // namespace tarn
