#include "distserver/catalogue/SeedFileIdentifierWorkers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "common/FileInfo.h"
#include "common/Text.h"
#include "common/scanstat.h"
#include "distserver/catalogue/FileUtil.h"
#include "distserver/catalogue/SeedFileHashGroup.h"
#include "distserver/catalogue/SeedFileSharedHash.h"
#include "hashing/Hash.h"
#include "split_info/VodMd5File.h"
#include "support/CatalogueTestSupport.h"
#include "support/MediaBuilder.h"
#include "support/TempDir.h"

using namespace tarn;

namespace {

std::unique_ptr<SeedFileHashes> job(const std::string& path, bool ids, bool md5) {
    return std::make_unique<SeedFileHashes>(path, ids, md5, true);
}

// What the single-file passes give: GCID and BCIDs, the .vodmd5 text, the whole MD5.
struct Reference {
    explicit Reference(const std::string& path, const std::string& vodmd5_out) {
        uint32_t len = 20, blocks = 0;
        EXPECT_EQ(0, FileUtil::calc_gcid(path, gcid, &len, &blocks, &bcids));
        len = 16;
        EXPECT_TRUE(FileUtil::calc_md5sum(path, md5, &len));
        SplitInfo info;
        vod_ok = generate_split_info(path, info, vodmd5_out);
        vodmd5 = test::read_whole_file(vodmd5_out);
    }
    uint8_t gcid[20];
    std::vector<uint8_t> bcids;
    uint8_t md5[16];
    bool vod_ok;
    std::string vodmd5;
};

}  // namespace

// Films of different lengths side by side, in both the vector and the plain form of the
// lanes: every film leaves the group at its own round, and its GCID, BCIDs, VOD pieces and
// whole MD5 are those of the separate single-file passes.
TEST(SeedFileHashGroupTest, FilesSideBySideGiveWhatSeparatePassesGive) {
    test::TempDir dir;
    std::vector<std::string> paths;
    for (uint32_t data_bytes :
         {1000u, 2097152u - 68u, 2097152u + 1u, 5u * 1048576u + 777u, 3u * 2097152u, 262144u}) {
        test::RmLayout layout;
        layout.data_bytes = data_bytes;
        paths.push_back(
            dir.write("films/f" + std::to_string(paths.size()) + ".rm", test::build_rm(layout)));
    }
    for (bool vector : {true, false}) {
        SCOPED_TRACE(vector ? "vector lanes where available" : "plain lanes");
        SeedFileHashGroup group(vector);
        std::vector<std::unique_ptr<SeedFileHashes>> files;
        for (const std::string& path : paths) {
            files.push_back(job(path, true, true));
            ASSERT_TRUE(group.add(*files.back()));
        }
        size_t done = 0;
        while (group.size() > 0)
            done += group.step().size();
        EXPECT_EQ(paths.size(), done);
        for (size_t i = 0; i < paths.size(); ++i) {
            SCOPED_TRACE(paths[i]);
            const SeedFileHashes& got = *files[i];
            const Reference want(paths[i], dir.path() + "/ref.vodmd5");
            ASSERT_EQ(SeedFileHashes::Read::ok, got.read);
            ASSERT_TRUE(got.gcid_ok);
            EXPECT_EQ(hex_encode(got.gcid.data(), 20), hex_encode(want.gcid, 20));
            EXPECT_EQ(got.bcids, want.bcids);
            ASSERT_TRUE(got.md5_ok);
            EXPECT_EQ(hex_encode(got.md5, 16), hex_encode(want.md5, 16));
            ASSERT_TRUE(got.vod_parsed && want.vod_ok);
            const std::string written = dir.path() + "/got.vodmd5";
            ASSERT_TRUE(got.vod->write(written));
            EXPECT_EQ(test::read_whole_file(written), want.vodmd5);
        }
    }
}

TEST(SeedFileHashGroupTest, MissingFileIsDoneAtOnceAndGrownFileIsHashedAtItsOpeningSize) {
    test::TempDir dir;
    SeedFileHashGroup group;
    SeedFileHashes missing(dir.path() + "/none.rm", true, true, true);
    EXPECT_FALSE(group.add(missing));
    EXPECT_EQ(SeedFileHashes::Read::open_failed, missing.read);

    const std::string path = dir.write("f.bin", std::string(3000000, 'x'));
    SeedFileHashes grown(path, true, true, false);
    ASSERT_TRUE(group.add(grown));
    std::ofstream(path, std::ios::app) << std::string(5000, 'y');
    while (group.size() > 0)
        group.step();
    uint8_t md5[16];
    tarn::md5(std::string(3000000, 'x').data(), 3000000, md5);
    ASSERT_TRUE(grown.md5_ok && grown.gcid_ok);
    EXPECT_EQ(hex_encode(grown.md5, 16), hex_encode(md5, 16));
    EXPECT_EQ(3000000u, grown.stamp.size);
}

// Files taken in their order get the progress of their own blocks only, whichever worker
// hashed them and whenever it finished.
TEST(SeedFileIdentifierWorkersTest, TakeInOrderShowsEachFilesOwnBlocks) {
    test::TempDir dir;
    std::vector<std::unique_ptr<SeedFileHashes>> files;
    std::vector<int32_t> blocks;
    // The first file is the largest: the others are done before it.
    for (uint32_t data_bytes : {9u * 1048576u, 1000u, 2097152u, 3u * 1048576u}) {
        test::RmLayout layout;
        layout.data_bytes = data_bytes;
        const std::string path =
            dir.write("f" + std::to_string(files.size()) + ".rm", test::build_rm(layout));
        files.push_back(job(path, true, false));
        const uint64_t size = file_size(path);
        const uint64_t body = data_bytes;  // header 68 bytes, index 20
        blocks.push_back(static_cast<int32_t>(FileUtil::calc_bcid_block_count(size) + 2 +
                                              (body + kVodChunkSize - 1) / kVodChunkSize));
    }
    scanstat progress;
    SeedFileIdentifierWorkers workers(3, std::move(files), StopCheck());
    for (size_t i = 0; i < blocks.size(); ++i) {
        progress.set_block_num(0);
        std::unique_ptr<SeedFileHashes> got = workers.take(i, progress);
        ASSERT_TRUE(got);
        EXPECT_TRUE(got->gcid_ok);
        EXPECT_EQ(blocks[i], progress.get_scan_stat().scan_block_index) << i;
    }
    EXPECT_FALSE(workers.take(0, progress)) << "a file is handed over once";
}

TEST(SeedFileIdentifierWorkersTest, StopEndsEveryWorkerPromptly) {
    test::TempDir dir;
    std::vector<std::unique_ptr<SeedFileHashes>> files;
    for (int i = 0; i < 5; ++i) {
        files.push_back(job(
            test::make_sparse_file(dir.path() + "/big" + std::to_string(i) + ".bin", 1ull << 32),
            true, true));
    }
    // A few chunks in, the stop comes; 20 GiB in all would take minutes to read.
    std::atomic<int> asked{0};
    SeedFileIdentifierWorkers workers(2, std::move(files), [&asked] { return ++asked > 8; });
    scanstat progress;
    for (size_t i = 0; i < 5; ++i) {
        std::unique_ptr<SeedFileHashes> got = workers.take(i, progress);
        ASSERT_TRUE(got);
        EXPECT_EQ(SeedFileHashes::Read::stopped, got->read) << i;
        EXPECT_FALSE(got->gcid_ok);
        EXPECT_FALSE(got->md5_ok);
    }
}

namespace {

// The blocks a loader shows for a film: its BCID blocks and its VOD pieces.
int32_t blocks_and_pieces(const SeedFileHashes& got) {
    return static_cast<int32_t>(got.block_num + (got.vod ? got.vod->piece_count() : 0));
}

}  // namespace

// Fewer files than workers: each is shared by every worker, range by range. Shapes that test
// the split: a body over several ranges whose pieces cross the ranges' ends, an index longer
// than a body chunk (hashed as a chain of its own), a film smaller than one range, films whose
// header does not split into pieces, and a file that is no film.
TEST(SeedFileSharedHashTest, SharedFilesGiveWhatSeparatePassesGive) {
    test::TempDir dir;
    struct Shape {
        const char* name;
        uint32_t data_bytes;
        uint32_t index_bytes;
        bool with_prop;
    };
    const Shape shapes[] = {
        {"over-ranges.rm", 70u * 1048576u + 333u, 20, true},
        {"long-index.rm", 3u * 1048576u, 5u * 1048576u + 7u, true},
        {"small.rm", 1000, 20, true},
        {"no-prop.rm", 3u * 1048576u, 20, false},
        {"no-index.rm", 3u * 1048576u, 0, true},
    };
    std::vector<std::string> paths;
    for (const Shape& shape : shapes) {
        test::RmLayout layout;
        layout.data_bytes = shape.data_bytes;
        layout.index_bytes = shape.index_bytes;
        layout.with_prop = shape.with_prop;
        paths.push_back(dir.write(shape.name, test::build_rm(layout)));
    }
    std::string other(SeedFileSharedHash::kRangeSize + 12345, '\0');
    for (size_t i = 0; i < other.size(); ++i)
        other[i] = static_cast<char>(i * 7 + i / 4096);
    paths.push_back(dir.write("other.bin", other));

    // Two files at a time on three workers: both are shared, side by side.
    for (size_t first = 0; first < paths.size(); first += 2) {
        std::vector<std::unique_ptr<SeedFileHashes>> files;
        for (size_t i = first; i < std::min(first + 2, paths.size()); ++i) {
            files.push_back(
                std::make_unique<SeedFileHashes>(paths[i], true, true, paths[i].back() == 'm'));
        }
        const size_t count = files.size();
        SeedFileIdentifierWorkers workers(3, std::move(files), StopCheck());
        for (size_t i = 0; i < count; ++i) {
            const std::string& path = paths[first + i];
            SCOPED_TRACE(path);
            scanstat progress;
            progress.set_block_num(0);
            std::unique_ptr<SeedFileHashes> got = workers.take(i, progress);
            ASSERT_TRUE(got);
            const Reference want(path, dir.path() + "/ref.vodmd5");
            ASSERT_EQ(SeedFileHashes::Read::ok, got->read);
            ASSERT_TRUE(got->gcid_ok);
            EXPECT_EQ(hex_encode(got->gcid.data(), 20), hex_encode(want.gcid, 20));
            EXPECT_EQ(got->bcids, want.bcids);
            ASSERT_TRUE(got->md5_ok);
            EXPECT_EQ(hex_encode(got->md5, 16), hex_encode(want.md5, 16));
            EXPECT_EQ(blocks_and_pieces(*got), progress.get_scan_stat().scan_block_index);
            const bool film = path.back() == 'm';
            EXPECT_EQ(film && want.vod_ok, got->vod && got->vod->complete());
            if (film && want.vod_ok) {
                const std::string written = dir.path() + "/got.vodmd5";
                ASSERT_TRUE(got->vod->write(written));
                EXPECT_EQ(test::read_whole_file(written), want.vodmd5);
            }
        }
    }
}

// A shared file that shrinks under its readers, or whose load stops, ends with that outcome
// and no hashes; one that cannot be opened is done at once.
TEST(SeedFileSharedHashTest, ShrunkStoppedAndMissingFilesEndWithoutHashes) {
    test::TempDir dir;
    SeedFileHashes missing(dir.path() + "/none.rm", true, true, true);
    EXPECT_FALSE(SeedFileSharedHash::start(missing));
    EXPECT_EQ(SeedFileHashes::Read::open_failed, missing.read);

    struct Case {
        const char* name;
        bool shrink;
        SeedFileHashes::Read outcome;
    };
    for (const Case& c : {Case{"shrunk", true, SeedFileHashes::Read::shrank},
                          Case{"stopped", false, SeedFileHashes::Read::stopped}}) {
        SCOPED_TRACE(c.name);
        test::RmLayout layout;
        layout.data_bytes = 3u * SeedFileSharedHash::kRangeSize;
        const std::string path = dir.write(std::string(c.name) + ".rm", test::build_rm(layout));
        SeedFileHashes file(path, true, true, true);
        std::unique_ptr<SeedFileSharedHash> shared = SeedFileSharedHash::start(file);
        ASSERT_TRUE(shared);
        if (c.shrink) {
            ASSERT_EQ(0, truncate(path.c_str(), SeedFileSharedHash::kRangeSize));
        }
        // A few reads in, the stop comes.
        int asked = 0;
        const StopCheck stop = [&asked, &c] { return !c.shrink && ++asked > 3; };
        std::vector<uint8_t> buffer;
        for (int parts = 0; !shared->work(buffer, stop);) {
            ASSERT_LT(++parts, 100) << "the file never ended";
        }
        EXPECT_FALSE(shared->has_work());
        EXPECT_FALSE(shared->work(buffer, stop)) << "a file ends once";
        EXPECT_EQ(c.outcome, file.read);
        EXPECT_FALSE(file.gcid_ok);
        EXPECT_FALSE(file.md5_ok);
        EXPECT_FALSE(file.vod && file.vod->complete());
    }
}
