/*
 * Checks SeedFileListLoader, which builds the catalogue of served files from seed directories,
 * from a sheet of paths with service times or from a seedfiles.dat list. It also checks the
 * ScanRounds and SeedFileIdentifier helpers the loader uses. A load writes .idx, .xcid and .vodmd5
 * side files under system_file_path and reuses them on later loads only while they still fit the
 * file. Many tests therefore load twice, planting a marker such as total_p2p40_uploaded=777 to
 * tell reuse from a fresh index. A root distfiles.conf switches publication on, and a directory's
 * own distfiles.conf or a file's .conf overrides it. synchronize then merges a freshly loaded list
 * into the running one.
 */
#include "distserver/catalogue/SeedFileListLoader.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/DynamicConfiguration.h"
#include "common/FileInfo.h"
#include "common/FileUrl.h"
#include "common/Text.h"
#include "common/scanstat.h"
#include "distserver/catalogue/FileUtil.h"
#include "distserver/catalogue/SeedFileIndex.h"
#include "hashing/Hash.h"
#include "split_info/VodMd5File.h"
#include "support/CatalogueTestSupport.h"
#include "support/LogCapture.h"
#include "support/MediaBuilder.h"
#include "support/TempDir.h"

using namespace tarn;

namespace {

// 300000 bytes clears the scan's 256 KiB floor and spans two 256 KiB blocks.
constexpr uint64_t kSize = 300000;

// Replaces (or appends) the line "key=..." of an index file.
void set_index_line(const std::string& index, const std::string& key, const std::string& value) {
    std::istringstream in(test::read_whole_file(index));
    std::string out, line;
    bool found = false;
    while (std::getline(in, line)) {
        // Matching on the key plus '=' keeps a key from matching a longer key it is a prefix of.
        if (line.compare(0, key.size() + 1, key + "=") == 0) {
            line = key + "=" + value;
            found = true;
        }
        out += line + "\n";
    }
    // Appending lets a test add keys that a freshly written index lacks, such as pub_first_time.
    if (!found)
        out += key + "=" + value + "\n";
    // The temporary stream truncates the file, writes it whole and closes at the end of the
    // statement.
    std::ofstream(index) << out;
}

class SeedFileListLoaderTest : public ::testing::Test {
protected:
    // Members are built before this body runs, so the loader already holds settings. It shares the
    // same pointer, so these changes, and later ones in tests, still reach it. The root
    // configuration marks files as published unless a closer one says otherwise.
    SeedFileListLoaderTest() {
        root = dir.write("conf/distfiles.conf", "distfiles.pub.active=1\n");
        dyn = std::make_unique<DynamicConfiguration>(root);
        settings->dyna_conf = dyn.get();
        settings->system_file_path = dir.path() + "/sysfile/";
        films = dir.path() + "/films/";
    }

    // Creates a sparse file of the given size under films/, sub-directories in the name included,
    // and returns its path.
    std::string film(const std::string& name, uint64_t size = kSize) {
        return test::make_sparse_file(films + name, size, name);
    }
    // Path of a file's side file with the given suffix under system_file_path, named as the loader
    // names it.
    std::string side(const std::string& path, const char* suffix) {
        return FileUtil::side_file_path(settings->system_file_path, path, suffix);
    }
    // Loads films/ into seeds and candidates, recursing by default.
    bool load_dirs(const std::string& exclude = std::string(), bool recursive = true) {
        return loader.load_dir_seedfiles(films, exclude, seeds, candidates, recursive, false);
    }
    // Sorted so comparisons do not depend on the order in which the loader adds files.
    std::vector<std::string> paths(const SeedFileList& list) {
        std::vector<std::string> out;
        for (int i = 0; i < list.size(); ++i)
            out.push_back(list.at(i)->m_path);
        std::sort(out.begin(), out.end());
        return out;
    }

    test::TempDir dir;
    std::string root, films;
    std::unique_ptr<DynamicConfiguration> dyn;
    test::TestClock clock;
    std::shared_ptr<CatalogueSettings> settings = test::make_settings(clock);
    scanstat progress;
    SeedFileListLoader loader{settings, progress};
    SeedFileList seeds{settings};
    SeedFileList candidates{settings};
};

}  // namespace

// Passes stop once a pass finds as many files as the one before, or when max passes are used. {3,
// 4, 4} stops at pass 3, {1, 2, 3, 4, 5} runs all five, and max 1 stops after one.
TEST(ScanRoundsTest, PassesEndWhenTwoAgree) {
    struct Case {
        int max;
        std::vector<size_t> counts;
        int passes;
        int best;
    } cases[] = {
        {5, {5, 5}, 2, 1},          {5, {3, 4, 4}, 3, 2},       {5, {4, 3, 3}, 3, 2},
        {5, {1, 2, 3, 4, 5}, 5, 1}, {5, {4, 3, 2, 1, 0}, 5, 0}, {1, {7}, 1, 0},
    };
    for (const Case& c : cases) {
        ScanRounds rounds(c.max);
        std::vector<int> lists;
        size_t i = 0;
        do {
            lists.push_back(rounds.next_list());
        } while (rounds.finish_pass(c.counts.at(i++)));
        EXPECT_EQ(rounds.passes(), c.passes) << c.counts.size();
        EXPECT_EQ(rounds.best(), c.best) << c.counts.size();
        // The list being filled is never the best one kept so far.
        for (size_t k = 1; k < lists.size(); ++k)
            EXPECT_NE(lists[k], lists[k - 1]);
    }
}

TEST_F(SeedFileListLoaderTest, ScanKeepsMediaFilesOfAtLeast256KiB) {
    film("a.rmvb", 262143);
    film("b.rmvb", 262144);
    film("FILE.RMVB");
    film("film.rmvb.tmp");
    film("sub/c.wmv");
    film("sub/deeper/d.rm");
    ASSERT_TRUE(load_dirs());
    EXPECT_EQ(loader.last_scan_passes(), 2);
    EXPECT_EQ(paths(seeds),
              (std::vector<std::string>{films + "FILE.RMVB", films + "b.rmvb", films + "sub/c.wmv",
                                        films + "sub/deeper/d.rm"}));
    EXPECT_EQ(candidates.size(), 0);
    EXPECT_TRUE(file_exists(side(films + "b.rmvb", ".idx")));
    EXPECT_TRUE(file_exists(side(films + "b.rmvb", ".xcid")));

    SeedFileList flat_seeds{settings}, flat_candidates{settings};
    ASSERT_TRUE(loader.load_dir_seedfiles(films, "", flat_seeds, flat_candidates, false, false));
    // Without recursion only FILE.RMVB and b.rmvb are found.
    EXPECT_EQ(flat_seeds.size(), 2);

    // With the media filter off every file of at least 256 KiB counts, so a.rmvb still stays out.
    settings->only_media_file = false;
    SeedFileList all{settings}, none{settings};
    ASSERT_TRUE(loader.load_dir_seedfiles(films, "", all, none, true, false));
    EXPECT_EQ(all.size(), 5);  // film.rmvb.tmp joins
}

// In pub/, the kept names are a 40-character name alone or followed by 11, media names with a
// trailing digit or another case, and a 40-character name under divide_part_7. Other suffixes, a
// 39-character name and other directories are not kept, nor are the 40-character names under
// second/ and in films/.
TEST_F(SeedFileListLoaderTest, MediaFilterLetsThroughOnlyWhatCollectingNames) {
    // The collect directory lies outside the seed directories and is scanned all the same.
    const std::string pub = dir.path() + "/pub/";
    settings->collect_dir_list = pub + ";" + dir.path() + "/second/";
    const std::string cid(40, 'c');
    std::vector<std::string> kept;
    for (const std::string& name :
         {cid, cid + "11", std::string("a.rmvb1"), std::string("b.WMV"), "divide_part_7/" + cid}) {
        kept.push_back(test::make_sparse_file(pub + name, kSize, name));
    }
    for (const std::string& name : {cid + "2", std::string("notes.bin"), std::string("a.rmvb1.td"),
                                    "other/" + cid, "divide_part_x/" + cid, cid.substr(1)}) {
        test::make_sparse_file(pub + name, kSize, name);
    }
    test::make_sparse_file(dir.path() + "/second/" + cid, kSize, "second");
    film(cid);
    load_dirs();
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(paths(seeds), kept);
}

// The exclude list is ';'-separated and matches with or without a trailing slash. The second load
// also passes two seed directories in one ';'-separated string.
TEST_F(SeedFileListLoaderTest, ExcludedDirectoriesAreSkipped) {
    film("a.rmvb");
    film("sub/c.wmv");
    film("other/e.wmv");
    ASSERT_TRUE(load_dirs(films + "sub;" + films + "other/"));
    EXPECT_EQ(paths(seeds), std::vector<std::string>{films + "a.rmvb"});

    SeedFileList s2{settings}, c2{settings};
    ASSERT_TRUE(loader.load_dir_seedfiles(films + "sub/;" + films + "other", films + "sub", s2, c2,
                                          true, false));
    EXPECT_EQ(paths(s2), std::vector<std::string>{films + "other/e.wmv"});
}

TEST_F(SeedFileListLoaderTest, UnpublishedFilesBecomeCandidates) {
    dir.write("films/quiet/distfiles.conf", "distfiles.pub.active=0\n");
    dir.write("films/b.rmvb.conf", "distfiles.pub.priority=7\n");
    film("a.rmvb");
    film("b.rmvb");
    film("quiet/q.rmvb");
    ASSERT_TRUE(load_dirs());
    EXPECT_EQ(paths(seeds), (std::vector<std::string>{films + "a.rmvb", films + "b.rmvb"}));
    EXPECT_EQ(paths(candidates), std::vector<std::string>{films + "quiet/q.rmvb"});
    for (int i = 0; i < seeds.size(); ++i) {
        const SeedFileInfo* r = seeds.at(i);
        EXPECT_EQ(r->m_priority, r->m_path == films + "b.rmvb" ? 2 : 0) << r->m_path;
        EXPECT_EQ(r->m_mid_text, "666");
    }
}

// With the media filter off, a .bin file is indexed. Unlike save_index on a record, the new file's
// index has no pub_first_time or pub_last_time lines, and its .xcid stores the file size.
TEST_F(SeedFileListLoaderTest, IndexTextOfANewFile) {
    settings->only_media_file = false;
    const std::string path = film("notes.bin");
    ASSERT_TRUE(load_dirs());
    ASSERT_EQ(seeds.size(), 1);

    uint8_t cid[20], gcid[20];
    uint32_t len = 20, blocks = 0;
    ASSERT_EQ(FileUtil::calc_cid(path, cid, &len), 0);
    // calc_cid takes len by pointer, so it is reset to the buffer size before calc_gcid.
    len = 20;
    ASSERT_EQ(FileUtil::calc_gcid(path, gcid, &len, &blocks), 0);
    EXPECT_EQ(seeds.at(0)->m_cid_hex, hex_encode(cid, 20));
    const std::string url =
        make_file_url(path, cid, kSize, gcid, "666", 150, settings->main_conf, *dyn);
    EXPECT_EQ(test::read_whole_file(side(path, ".idx")),
              "## DO NOT MODIFY THIS FILE!!\n"
              "CID=" +
                  hex_encode(cid, 20) + "\n" + "GCID=" + hex_encode(gcid, 20) + "\n" +
                  "total_p2p40_uploaded=0\n"
                  "total_p2p50_uploaded=0\n"
                  "down_url=" +
                  url + "\n" +
                  "vod_url=\n"
                  "vod_length=0\n"
                  "mid=0\n");
    uint64_t stored = 0;
    ASSERT_TRUE(FileUtil::read_xcid_info(side(path, ".xcid"), cid, 20, gcid, 20, &stored));
    EXPECT_EQ(stored, kSize);
    // The hashing reported to the loader's progress record.
    EXPECT_EQ(progress.get_scan_stat().scan_block_num, 2);
    EXPECT_EQ(progress.get_scan_stat().scan_block_index, 3);
}

TEST_F(SeedFileListLoaderTest, StoredIndexIsReusedWhenNoVodFileIsDue) {
    // Neither file can be split (they hold no film), so a missing .vodmd5 is expected and must
    // not cost a re-hash at every start-up.
    const std::string path = film("a.rmvb");
    ASSERT_TRUE(load_dirs());
    ASSERT_EQ(seeds.size(), 1);
    EXPECT_EQ(seeds.at(0)->m_mid, -2);  // a film that cannot be split is marked wrong
    EXPECT_FALSE(file_exists(side(path, ".vodmd5")));

    const std::string index = side(path, ".idx");
    // Totals with K and M suffixes are read as multiples of 1024 and 1048576, and the time as
    // local time. Seeing them back shows the second load reused the index instead of writing a new
    // one.
    set_index_line(index, "total_p2p40_uploaded", "5K");
    set_index_line(index, "total_p2p50_uploaded", "2M");
    set_index_line(index, "pub_first_time", "20090101 08:30:00");
    SeedFileList again{settings}, none{settings};
    ASSERT_TRUE(loader.load_dir_seedfiles(films, "", again, none, true, false));
    ASSERT_EQ(again.size(), 1);
    EXPECT_EQ(again.at(0)->m_stat.m_total_p2p40_uploaded, 5120u);
    EXPECT_EQ(again.at(0)->m_stat.m_total_p2p50_uploaded, 2097152u);
    EXPECT_EQ(again.at(0)->m_pub_first_time, test::local_time(2009, 1, 1, 8, 30));
    EXPECT_EQ(again.at(0)->m_cid, seeds.at(0)->m_cid);
}

TEST_F(SeedFileListLoaderTest, FilmWithoutItsVodFileGetsANewIndex) {
    test::RmLayout layout;
    layout.data_bytes = 300000;
    const std::string path = dir.write("films/a.rm", test::build_rm(layout));
    const uint64_t size = file_size(path);
    ASSERT_TRUE(load_dirs());
    ASSERT_EQ(seeds.size(), 1);
    const SeedFileInfo* r = seeds.at(0);
    EXPECT_EQ(r->m_vod_path.rfind("/0/" + r->m_cid_hex + "/" + r->gcid_hex() + "/", 0), 0u)
        << r->m_vod_path;
    EXPECT_EQ(r->m_vod_length, size * 8 / ((size / 20) * 8));  // 20 s
    EXPECT_EQ(r->m_mid, 0);
    const std::string index = side(path, ".idx");
    EXPECT_NE(
        test::read_whole_file(index).find("\nvod_url=http://0.0.0.0:8000" + r->m_vod_path + "\n"),
        std::string::npos);

    // Reused as long as its .vodmd5 file is there...
    set_index_line(index, "total_p2p40_uploaded", "777");
    SeedFileList again{settings}, none{settings};
    ASSERT_TRUE(loader.load_dir_seedfiles(films, "", again, none, true, false));
    EXPECT_EQ(again.at(0)->m_stat.m_total_p2p40_uploaded, 777u);
    // ...and rebuilt when it is missing.
    std::remove(side(path, ".vodmd5").c_str());
    SeedFileList third{settings}, none3{settings};
    ASSERT_TRUE(loader.load_dir_seedfiles(films, "", third, none3, true, false));
    // A zeroed total shows the index was rebuilt, and the rebuilt .vodmd5 gives the same VOD path.
    EXPECT_EQ(third.at(0)->m_stat.m_total_p2p40_uploaded, 0u);
    EXPECT_TRUE(file_exists(side(path, ".vodmd5")));
    EXPECT_EQ(third.at(0)->m_vod_path, r->m_vod_path);
}

TEST_F(SeedFileListLoaderTest, FilmWithoutAVodUrlIsIndexedOnce) {
    // Films whose split information cannot give a VOD URL (here no index region; films whose
    // data end passes 4 GiB alike) keep their index: no .vodmd5 and no vod_url ever come.
    test::AsfLayout asf;
    asf.with_index = false;
    asf.packets = 3000;  // the scan skips files under 256 KiB
    test::RmLayout rm;
    rm.data_bytes = 300000;
    rm.index_bytes = 0;
    const std::vector<std::string> films_built = {dir.write("films/a.wmv", test::build_asf(asf)),
                                                  dir.write("films/b.rm", test::build_rm(rm))};
    ASSERT_TRUE(load_dirs());
    ASSERT_EQ(seeds.size(), 2);
    // The .vodmd5 is absent as expected; the marker set here shows below that the index was still
    // reused.
    for (const std::string& path : films_built) {
        EXPECT_FALSE(file_exists(side(path, ".vodmd5"))) << path;
        set_index_line(side(path, ".idx"), "total_p2p40_uploaded", "777");
    }
    SeedFileList again{settings}, none{settings};
    ASSERT_TRUE(loader.load_dir_seedfiles(films, "", again, none, true, false));
    ASSERT_EQ(again.size(), 2);
    for (int i = 0; i < again.size(); ++i)
        EXPECT_EQ(again.at(i)->m_stat.m_total_p2p40_uploaded, 777u) << again.at(i)->m_path;
}

// A .xcid whose stored size differs from the file forces a new hash. The total resets, and the
// .xcid is rewritten with the real size and two BCID blocks. The GCID stays the same because the
// content did not change.
TEST_F(SeedFileListLoaderTest, StaleXcidRehashesAndRewritesTheIndex) {
    const std::string path = film("a.rmvb");
    ASSERT_TRUE(load_dirs());
    const ContentId cid = seeds.at(0)->m_cid;
    const ContentId gcid = seeds.at(0)->m_gcid;
    const std::string index = side(path, ".idx");
    const std::string xcid = side(path, ".xcid");
    set_index_line(index, "total_p2p40_uploaded", "999");
    // The .xcid records another size than the file has.
    const std::vector<uint8_t> bcid(20, 0x11);
    ASSERT_EQ(FileUtil::write_xcid_file(xcid, cid.data(), gcid.data(), bcid.data(), 1, kSize + 1),
              0);

    SeedFileList again{settings}, none{settings};
    ASSERT_TRUE(loader.load_dir_seedfiles(films, "", again, none, true, false));
    ASSERT_EQ(again.size(), 1);
    EXPECT_EQ(again.at(0)->m_stat.m_total_p2p40_uploaded, 0u);  // a new index
    EXPECT_NE(test::read_whole_file(index).find("total_p2p40_uploaded=0\n"), std::string::npos);
    uint8_t c[20], g[20];
    uint64_t stored = 0;
    ASSERT_TRUE(FileUtil::read_xcid_info(xcid, c, 20, g, 20, &stored));
    EXPECT_EQ(stored, kSize);
    EXPECT_EQ(FileUtil::verify_xcid_file(xcid), 2);  // two BCID blocks of 256 KiB
    EXPECT_EQ(again.at(0)->m_gcid, gcid);
}

TEST_F(SeedFileListLoaderTest, WithdrawalMadeWhileFilesAreIdentifiedStays) {
    // A new file, and one identified anew (its .xcid no longer fits): the admin port withdraws
    // both while the first is identified, before either index is written.
    settings->only_media_file = false;
    settings->server_id_key = "key";
    const std::string changed = film("changed.bin");
    ASSERT_TRUE(load_dirs());
    ASSERT_EQ(seeds.size(), 1);
    const std::string fresh = film("fresh.bin");
    const std::vector<uint8_t> bcid(20, 0x11);
    ASSERT_EQ(FileUtil::write_xcid_file(side(changed, ".xcid"), seeds.at(0)->m_cid.data(),
                                        seeds.at(0)->m_gcid.data(), bcid.data(), 1, kSize + 1),
              0);
    // The movie-id request runs while files are identified. On its first call it withdraws both
    // indexes, and every call returns mid 7 with status 0.
    int asked = 0;
    loader.set_movie_id_request([&](const std::string&, const std::string&, const std::string&,
                                    const std::string&, uint32_t, uint32_t, int32_t& mid) {
        if (asked++ == 0) {
            for (const std::string& path : {fresh, changed})
                EXPECT_TRUE(SeedFileIndex::withdraw(side(path, ".idx"), "withdrawn"));
        }
        mid = 7;
        return 0;
    });
    SeedFileList again{settings}, none{settings};
    ASSERT_TRUE(loader.load_dir_seedfiles(films, "", again, none, true, false));
    // Neither withdrawn file is served or kept as a candidate, and the load leaves the withdrawn
    // index text as it was.
    EXPECT_EQ(again.size(), 0);
    EXPECT_EQ(none.size(), 0);
    for (const std::string& path : {fresh, changed})
        EXPECT_EQ(test::read_whole_file(side(path, ".idx")), "withdrawn") << path;
}

TEST_F(SeedFileListLoaderTest, LookTakenBeforeAFileChangedIsTakenAgainAtItsTurn) {
    // A load looks at the side files of every file before it loads the first one, and hands
    // what it saw to each file's turn; a file that changed in between is looked at again.
    struct Case {
        const char* what;
        uint64_t size_then;  // the file's size at its turn
        bool index_removed;
        uint64_t p2p40;  // what the record's index says at the end
    } cases[] = {
        {"nothing changed", kSize, false, 777},
        {"the file grew", kSize + 262144, false, 0},
        {"its index went", kSize, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = film(std::string(c.what) + ".rmvb");
        SeedFileList first{settings}, none{settings};
        // The first load writes the side files, and the marker then shows whether the later load
        // reused the index.
        ASSERT_TRUE(loader.load_seedfile(path, 0, 0, true, first, none));
        const std::string index = side(path, ".idx");
        set_index_line(index, "total_p2p40_uploaded", "777");
        SeedFileIdentifier identifier(settings, progress);
        // The verdict for a file of kSize asks for no hashing and carries the CID of the first
        // load.
        const SeedFileIdentifier::Verdict verdict = identifier.judge(path, kSize, true);
        ASSERT_FALSE(verdict.hash);
        EXPECT_EQ(verdict.ids.cid, first.at(0)->m_cid);

        // Remaking the file at size_then changes it between the look and its turn whenever
        // size_then differs from kSize.
        test::make_sparse_file(path, c.size_then, c.what);
        if (c.index_removed)
            std::remove(index.c_str());
        SeedFileList again{settings};
        // When the file grew or its index went, the load looks again: a new index with total 0,
        // and a .xcid with the new size. Otherwise the verdict is used and the marker survives.
        ASSERT_TRUE(loader.load_seedfile(path, 0, 0, true, again, none, verdict));
        ASSERT_EQ(again.size(), 1);
        EXPECT_EQ(again.at(0)->m_file_size, c.size_then);
        EXPECT_EQ(again.at(0)->m_stat.m_total_p2p40_uploaded, c.p2p40);
        uint8_t cid[20], gcid[20];
        uint64_t stored = 0;
        ASSERT_TRUE(FileUtil::read_xcid_info(side(path, ".xcid"), cid, 20, gcid, 20, &stored));
        EXPECT_EQ(stored, c.size_then);
        EXPECT_EQ(hex_encode(cid, 20), again.at(0)->m_cid_hex);
    }
}

// A sheet row needs path, start and stop separated by tabs, so rows with fewer columns and blank
// lines are not loaded. A row whose stop has passed moves the file to timeout_file_dir instead of
// loading it, and a missing sheet makes the load fail.
TEST_F(SeedFileListLoaderTest, SheetRowsNeedThreeColumns) {
    const std::string a = film("a.rmvb");
    const std::string b = film("b.rmvb");
    const std::string c = film("c.rmvb");
    const std::string old = film("old.rmvb");
    settings->timeout_file_dir = dir.path() + "/timeout";
    const std::string sheet = dir.write(
        "conf/seedfilelist", "# path, start, stop\n" + a + "\t20090101\t20991231 2359\n" + b +
                                 "\t20090101\n" + c + "\n\n" + old + "\t20000101\t20010101\n");
    ASSERT_TRUE(loader.load_from_seedfilelist(sheet, seeds, candidates));
    EXPECT_EQ(paths(seeds), std::vector<std::string>{a});
    EXPECT_EQ(candidates.size(), 0);
    // Out of its service time: moved aside with its side files, not loaded.
    EXPECT_FALSE(file_exists(old));
    EXPECT_TRUE(file_exists(dir.path() + "/timeout/old.rmvb"));
    EXPECT_FALSE(loader.load_from_seedfilelist(dir.path() + "/none", seeds, candidates));
}

// When moved to timeout_file_dir, the second same-named film gets its name with 1 appended, and
// each film's .conf follows its own film. load_seedfile returns false for a file it moved.
TEST_F(SeedFileListLoaderTest, SameNamedFilmsGoingOutOfServiceKeepEachTheirOwnPlace) {
    const std::string x = film("x/same.rmvb", kSize);
    const std::string y = film("y/same.rmvb", kSize + 1);
    std::ofstream(x + ".conf") << "distfiles.pub.priority=1\n";
    std::ofstream(y + ".conf") << "distfiles.pub.priority=2\n";
    settings->timeout_file_dir = dir.path() + "/timeout";
    const std::string timeout = dir.path() + "/timeout/";
    for (const std::string& path : {x, y}) {
        EXPECT_FALSE(loader.load_seedfile(path, test::local_time(2000, 1, 1, 12, 0),
                                          test::local_time(2001, 1, 1, 12, 0), true, seeds,
                                          candidates));
        EXPECT_FALSE(file_exists(path));
    }
    // Both films and their own settings files are there, the second under the clash suffix.
    EXPECT_EQ(file_size(timeout + "same.rmvb"), kSize);
    EXPECT_EQ(file_size(timeout + "same.rmvb1"), kSize + 1);
    EXPECT_EQ(test::read_whole_file(timeout + "same.rmvb.conf"), "distfiles.pub.priority=1\n");
    EXPECT_EQ(test::read_whole_file(timeout + "same.rmvb1.conf"), "distfiles.pub.priority=2\n");
}

// lchown on a link needs root, so the test skips otherwise. kOff serves every link, the directory
// link included; kIfNotOwner drops the link owned by another user; kOn serves no linked file. A
// missing sheet does not make load_catalogue fail here.
TEST_F(SeedFileListLoaderTest, LinksAreFollowedAsTheSymlinkSettingSays) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a link another owner needs root";
    const std::string elsewhere = dir.path() + "/elsewhere/";
    test::make_sparse_file(elsewhere + "own.rmvb", kSize, "own");
    test::make_sparse_file(elsewhere + "planted.rmvb", kSize, "planted");
    test::make_sparse_file(elsewhere + "sub/indir.rmvb", kSize, "indir");
    film("plain.rmvb");
    std::filesystem::create_symlink(elsewhere + "own.rmvb", films + "own.rmvb");
    std::filesystem::create_symlink(elsewhere + "planted.rmvb", films + "planted.rmvb");
    std::filesystem::create_symlink(elsewhere + "sub", films + "sub");
    // Someone else's link to the server's file.
    ASSERT_EQ(::lchown((films + "planted.rmvb").c_str(), 4242, 4242), 0);
    settings->seedfile_dir_list = films;
    settings->seedfile_list_sheet = dir.path() + "/no-sheet";
    using Symlinks = CatalogueSettings::Symlinks;
    struct Case {
        Symlinks policy;
        std::vector<std::string> served;
    } cases[] = {
        {Symlinks::kOff, {"own.rmvb", "planted.rmvb", "plain.rmvb", "sub/indir.rmvb"}},
        {Symlinks::kIfNotOwner, {"own.rmvb", "plain.rmvb", "sub/indir.rmvb"}},
        {Symlinks::kOn, {"plain.rmvb"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.policy));
        settings->disable_symlinks = c.policy;
        SeedFileList found{settings}, also{settings};
        test::LogCapture log("SeedFileListLoader");
        ASSERT_TRUE(loader.load_catalogue(found, also));
        std::vector<std::string> expected;
        for (const std::string& name : c.served)
            expected.push_back(films + name);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(paths(found), expected);
        // Every link leads outside the seed directory; the start says so once.
        EXPECT_EQ(log.count("3 links in the seed directories lead outside them"), 1u) << log.all();
    }
}

// With no timeout_file_dir, the out-of-service file is not moved: load_seedfile returns true and
// keeps it as a candidate instead of a seed.
TEST_F(SeedFileListLoaderTest, OutOfServiceFileStaysACandidateWhenNotMoved) {
    const std::string old = film("old.rmvb");
    EXPECT_TRUE(loader.load_seedfile(old, test::local_time(2000, 1, 1, 12, 0),
                                     test::local_time(2001, 1, 1, 12, 0), true, seeds, candidates));
    EXPECT_EQ(seeds.size(), 0);
    EXPECT_EQ(paths(candidates), std::vector<std::string>{old});
}

// With checkmd5 on, a file needs a .md5 whose digest matches. good is served, while bad (wrong
// digest) and bare (no .md5) are not. The .md5 may start with a blank line and may follow the
// digest with the file name.
TEST_F(SeedFileListLoaderTest, Md5CheckPerDirectory) {
    dir.write("films/distfiles.conf", "checkmd5.enabled=1\n");
    const std::string good = film("good.rmvb");
    const std::string bad = film("bad.rmvb");
    film("bare.rmvb");
    uint8_t digest[16];
    uint32_t len = 16;
    ASSERT_TRUE(FileUtil::calc_md5sum(good, digest, &len));
    dir.write("films/good.rmvb.md5", "\n" + hex_encode(digest, 16) + "  good.rmvb\n");
    dir.write("films/bad.rmvb.md5", std::string(32, '0') + "\n");
    // Sub-directories without a setting of their own follow the global one (off here), not
    // their parent's; one with its own setting follows it.
    const std::string free = film("sub/free.rmvb");
    dir.write("films/sub/checked/distfiles.conf", "checkmd5.enabled=1\n");
    film("sub/checked/bare.rmvb");
    test::LogCapture log("SeedFileListLoader", log4cplus::WARN_LOG_LEVEL);
    ASSERT_TRUE(load_dirs());
    EXPECT_EQ(paths(seeds), (std::vector<std::string>{good, free}));
    // Indexing reports a file without a readable .md5 sidecar.
    EXPECT_TRUE(log.contains("failed to read md5sum of file '" + free));
    EXPECT_FALSE(log.contains("failed to read md5sum of file '" + good));
}

TEST_F(SeedFileListLoaderTest, CheckedNewFilmIsIndexedAsBySeparatePasses) {
    // A film of several read chunks and VOD pieces, in a directory that checks .md5 files: the
    // check and the identification share one read, and give what the separate passes give.
    dir.write("films/distfiles.conf", "checkmd5.enabled=1\n");
    test::RmLayout layout;
    layout.data_bytes = 5 * 1024 * 1024 + 777;
    const std::string path = dir.write("films/a.rm", test::build_rm(layout));
    // b.rm has the same bytes but a wrong digest, so neither its .idx nor its .vodmd5 may be
    // written.
    const std::string bad = dir.write("films/b.rm", test::build_rm(layout));
    uint8_t digest[16];
    uint32_t len = 16;
    ASSERT_TRUE(FileUtil::calc_md5sum(path, digest, &len));
    dir.write("films/a.rm.md5", hex_encode(digest, 16) + "  a.rm\n");
    dir.write("films/b.rm.md5", std::string(32, 'f') + "\n");
    ASSERT_TRUE(load_dirs());
    EXPECT_EQ(paths(seeds), std::vector<std::string>{path});
    EXPECT_FALSE(file_exists(side(bad, ".idx")));
    EXPECT_FALSE(file_exists(side(bad, ".vodmd5")));

    uint8_t cid[20], gcid[20];
    uint32_t cid_len = 20, gcid_len = 20, blocks = 0;
    std::vector<uint8_t> bcids;
    ASSERT_EQ(FileUtil::calc_cid(path, cid, &cid_len), 0);
    ASSERT_EQ(FileUtil::calc_gcid(path, gcid, &gcid_len, &blocks, &bcids), 0);
    const std::string xcid = dir.path() + "/reference.xcid";
    // Reference side files come from the separate CID, GCID and split passes, compared byte for
    // byte with those the load wrote.
    ASSERT_EQ(FileUtil::write_xcid_file(xcid, cid, gcid, bcids.data(), static_cast<int32_t>(blocks),
                                        file_size(path)),
              0);
    SplitInfo info;
    const std::string vodmd5 = dir.path() + "/reference.vodmd5";
    ASSERT_TRUE(generate_split_info(path, info, vodmd5));
    EXPECT_EQ(test::read_whole_file(side(path, ".xcid")), test::read_whole_file(xcid));
    EXPECT_EQ(test::read_whole_file(side(path, ".vodmd5")), test::read_whole_file(vodmd5));
    EXPECT_EQ(seeds.at(0)->gcid_hex(), hex_encode(gcid, 20));
}

TEST_F(SeedFileListLoaderTest, FilmsHashedOnWorkersAreTakenInTheirOrder) {
    // Several new films on four workers, the first in the scan's order the largest, so that the
    // others are hashed before it: the log still names the films in their order, and each film's
    // side files are those of the separate passes.
    settings->index_threads = 4;
    dir.write("films/distfiles.conf", "checkmd5.enabled=1\n");
    std::vector<std::string> names = {"a.rm", "b.rm", "c.rm", "d.rm", "e.rm"};
    std::vector<std::string> films_made;
    for (size_t i = 0; i < names.size(); ++i) {
        test::RmLayout layout;
        // a.rm is the largest at 9 MiB; the others are just over 300000 bytes and each differs in
        // size.
        layout.data_bytes = i == 0 ? 9 * 1024 * 1024 : 300000 + 1000 * static_cast<uint32_t>(i);
        films_made.push_back(dir.write("films/" + names[i], test::build_rm(layout)));
        uint8_t digest[16];
        uint32_t len = 16;
        ASSERT_TRUE(FileUtil::calc_md5sum(films_made[i], digest, &len));
        // d.rm does not match its .md5 file.
        dir.write("films/" + names[i] + ".md5",
                  (names[i] == "d.rm" ? std::string(32, '0') : hex_encode(digest, 16)) + "\n");
    }
    test::LogCapture log("SeedFileListLoader", log4cplus::INFO_LOG_LEVEL);
    ASSERT_TRUE(load_dirs());
    EXPECT_EQ(paths(seeds), (std::vector<std::string>{films_made[0], films_made[1], films_made[2],
                                                      films_made[4]}));

    // Of the loading proper (after the scan passes), the films each line names.
    std::vector<std::string> named;
    bool loading = false;
    for (const test::LogCapture::Line& line : log.lines()) {
        // The first line holding max_num marks where loading starts; lines before it belong to the
        // scan passes.
        loading = loading || line.text.find("max_num") != std::string::npos;
        for (const std::string& path : films_made) {
            // A line names a film when it quotes the film's path or says file followed by it.
            if (loading && (line.text.find("'" + path) != std::string::npos ||
                            line.text.find("file " + path) != std::string::npos))
                named.push_back(path);
        }
    }
    ASSERT_FALSE(named.empty()) << log.all();
    // films_made is in name order, so sorted names mean the log followed the scan's order.
    EXPECT_TRUE(std::is_sorted(named.begin(), named.end())) << log.all();
    EXPECT_TRUE(log.contains("different from calculated md5sum for file " + films_made[3]));

    for (const std::string& path : {films_made[0], films_made[1], films_made[2], films_made[4]}) {
        SCOPED_TRACE(path);
        uint8_t cid[20], gcid[20];
        uint32_t cid_len = 20, gcid_len = 20, blocks = 0;
        std::vector<uint8_t> bcids;
        ASSERT_EQ(FileUtil::calc_cid(path, cid, &cid_len), 0);
        ASSERT_EQ(FileUtil::calc_gcid(path, gcid, &gcid_len, &blocks, &bcids), 0);
        const std::string xcid = dir.path() + "/reference.xcid";
        ASSERT_EQ(FileUtil::write_xcid_file(xcid, cid, gcid, bcids.data(),
                                            static_cast<int32_t>(blocks), file_size(path)),
                  0);
        SplitInfo info;
        const std::string vodmd5 = dir.path() + "/reference.vodmd5";
        ASSERT_TRUE(generate_split_info(path, info, vodmd5));
        EXPECT_EQ(test::read_whole_file(side(path, ".xcid")), test::read_whole_file(xcid));
        EXPECT_EQ(test::read_whole_file(side(path, ".vodmd5")), test::read_whole_file(vodmd5));
    }
}

// As the checks show, a seedfiles.dat row holds, separated by {|}, mid text, CID, GCID, path,
// size, VOD path, mid and VOD length. The second row's file has lost its .idx and the third row
// has too few fields, so only the first is loaded, with 4294967294 read as m_mid -2. A missing
// list fails.
TEST_F(SeedFileListLoaderTest, SeedfilesListNeedsIndexFiles) {
    settings->only_media_file = false;
    const std::string a = film("a.bin");
    const std::string b = film("b.bin");
    ASSERT_TRUE(load_dirs());  // creates the index files
    ASSERT_EQ(seeds.size(), 2);
    const std::string a_cid =
        seeds.at(0)->m_path == a ? seeds.at(0)->m_cid_hex : seeds.at(1)->m_cid_hex;
    const std::string a_gcid =
        seeds.at(0)->m_path == a ? seeds.at(0)->gcid_hex() : seeds.at(1)->gcid_hex();
    std::remove(side(b, ".idx").c_str());
    const std::string dat =
        dir.write("dat/seedfiles.dat",
                  "777{|}" + a_cid + "{|}" + a_gcid + "{|}" + a +
                      "{|}300000{|}/0/v{|}4294967294{|}90\n" + "666{|}" + a_cid + "{|}" + a_gcid +
                      "{|}" + b + "{|}300000{|}{|}0{|}0\n" + "short{|}line{|}" + a + "{|}1\n");
    SeedFileList list{settings};
    ASSERT_TRUE(loader.load_from_seedfiles_dat(list, dat));
    ASSERT_EQ(list.size(), 1);
    const SeedFileInfo* r = list.at(0);
    EXPECT_EQ(r->m_path, a);
    EXPECT_EQ(r->m_mid_text, "777");
    EXPECT_EQ(r->m_cid_hex, a_cid);
    EXPECT_EQ(r->m_vod_path, "/0/v");
    EXPECT_EQ(r->m_mid, -2);
    EXPECT_EQ(r->m_vod_length, 90u);
    EXPECT_FALSE(loader.load_from_seedfiles_dat(list, dir.path() + "/dat/none"));
}

// synchronize keeps records found in both lists, adds new ones and removes gone ones, calling the
// announce callbacks for the changes.
TEST_F(SeedFileListLoaderTest, SynchronizeAddsRemovesAndKeeps) {
    // The removed record's index is written under system_file_path, so the directory must exist.
    std::filesystem::create_directories(settings->system_file_path);
    std::vector<std::string> announced;
    settings->announce_new_file = [&announced](const SeedFileInfo& r) {
        announced.push_back(r.m_path);
    };
    std::vector<std::string> withdrawn;
    settings->announce_removed_file = [&withdrawn](const SeedFileInfo& r) {
        withdrawn.push_back(r.m_path);
    };
    SeedFileList running{settings}, fresh{settings};
    auto gone = test::make_record("/films/gone.rmvb", 1000000, 1, 1, settings);
    gone->m_stat.m_total_p2p50_uploaded = 4242;
    auto kept = test::make_record("/films/kept.rmvb", 2000000, 2, 2, settings);
    kept->m_stat.m_total_p2p40_uploaded = 77;
    ASSERT_TRUE(running.add_seedfile(std::move(gone), false));
    ASSERT_TRUE(running.add_seedfile(std::move(kept), false));
    auto kept_again = test::make_record("/films/kept.rmvb", 2000000, 2, 2, settings);
    kept_again->m_nopub = true;
    ASSERT_TRUE(fresh.add_seedfile(std::move(kept_again), false));
    ASSERT_TRUE(
        fresh.add_seedfile(test::make_record("/films/new.rmvb", 3000000, 3, 3, settings), false));
    // Taken before synchronize to show that the running record itself survives, not a copy from
    // fresh.
    const SeedFileInfo* kept_record = running.at(1);

    loader.synchronize(running, fresh, false);
    EXPECT_EQ(paths(running), (std::vector<std::string>{"/films/kept.rmvb", "/films/new.rmvb"}));
    EXPECT_EQ(running.at(0), kept_record);  // the same record, statistics and all
    EXPECT_EQ(running.at(0)->m_stat.m_total_p2p40_uploaded, 77u);
    // m_nopub is taken over from the fresh record.
    EXPECT_TRUE(running.at(0)->m_nopub);
    EXPECT_EQ(announced, std::vector<std::string>{"/films/new.rmvb"});
    EXPECT_EQ(withdrawn, std::vector<std::string>{"/films/gone.rmvb"});
    // The removed record's statistics went to its index file.
    const std::string gone_index = side("/films/gone.rmvb", ".idx");
    EXPECT_NE(test::read_whole_file(gone_index).find("total_p2p50_uploaded=4242\n"),
              std::string::npos);

    SeedFileList running_c{settings}, fresh_c{settings};
    ASSERT_TRUE(fresh_c.add_seedfile(test::make_record("/films/c.rmvb", 5, 5, 5, settings), false));
    ASSERT_TRUE(
        running_c.add_seedfile(test::make_record("/films/d.rmvb", 6, 6, 6, settings), false));
    // With the last argument true nothing is announced either way, yet running_c still ends with
    // one record.
    loader.synchronize(running_c, fresh_c, true);
    EXPECT_EQ(running_c.size(), 1);
    EXPECT_EQ(announced.size(), 1u);  // candidates are not announced
    EXPECT_EQ(withdrawn.size(), 1u);

    // Found under another name (renamed), the file is served from where it now is.
    SeedFileList running_r{settings}, fresh_r{settings};
    ASSERT_TRUE(
        running_r.add_seedfile(test::make_record("/films/old.rmvb", 7, 7, 7, settings), false));
    ASSERT_TRUE(
        fresh_r.add_seedfile(test::make_record("/films/renamed.rmvb", 7, 7, 7, settings), false));
    // The old path is announced as withdrawn and the new one as new.
    loader.synchronize(running_r, fresh_r, false);
    EXPECT_EQ(paths(running_r), std::vector<std::string>{"/films/renamed.rmvb"});
    EXPECT_EQ(withdrawn.back(), "/films/old.rmvb");
    EXPECT_EQ(announced.back(), "/films/renamed.rmvb");
}

// load_catalogue reads both the sheet and the directory list. The sheet row with 0000 times is
// served, and the sub-directory with active=0 gives a candidate.
TEST_F(SeedFileListLoaderTest, StartupLoadsSheetAndDirectories) {
    const std::string a = film("a.rmvb");
    const std::string b = film("sub/b.rmvb");
    dir.write("films/sub/distfiles.conf", "distfiles.pub.active=0\n");
    settings->seedfile_list_sheet = dir.write("conf/seedfilelist", a + "\t0000\t0000\n");
    settings->seedfile_dir_list = films + "sub";
    EXPECT_TRUE(loader.load_catalogue(seeds, candidates));
    EXPECT_EQ(paths(seeds), std::vector<std::string>{a});
    EXPECT_EQ(paths(candidates), std::vector<std::string>{b});

    // With load_from_file set, the loader reads the seedfiles list instead and fails when it is
    // absent.
    settings->load_from_file = true;
    settings->seedfile_list_sheet = dir.path() + "/conf/none";
    SeedFileList s2{settings}, c2{settings};
    // The seedfiles list lies at its fixed place relative to the working directory.
    EXPECT_FALSE(loader.load_catalogue(s2, c2));
}
