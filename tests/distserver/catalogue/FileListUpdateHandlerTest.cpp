/*
 * Checks how FileListUpdateHandler merges a freshly loaded seed list and candidate list into the
 * live ones. The fixture routes the catalogue's peer-count query, new-file and removed-file
 * callbacks into vectors, so each test can see which paths each one reached and in what order. The
 * tests cover the statistics a kept record carries over and how bandwidth and connections are
 * split. They also cover when block scores are reset, when index files are written or left alone,
 * how the service state is announced, and how withdrawn files are skipped. One test checks that
 * FileListUpdateSettings reads its intervals from minutes.
 */
#include "distserver/catalogue/FileListUpdateHandler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/ConfigReader.h"
#include "common/FileInfo.h"
#include "common/scanstat.h"
#include "distserver/catalogue/FileListUpdateResult.h"
#include "distserver/catalogue/FileUtil.h"
#include "distserver/catalogue/SeedFileList.h"
#include "distserver/catalogue/SeedFileListLoader.h"
#include "support/CatalogueTestSupport.h"
#include "support/TempDir.h"

using namespace tarn;

namespace {

// Every record uses this size unless a test adds to it, so kSize + 1 or kSize * 2 marks a file
// that differs from the kept one.
constexpr uint64_t kSize = 300000;

class FileListUpdateHandlerTest : public ::testing::Test {
protected:
    // Points the system files into the temporary directory and records every callback into a
    // vector, so a test can compare the paths each one was called with.
    FileListUpdateHandlerTest() {
        settings->system_file_path = dir.path() + "/sysfile/";
        std::filesystem::create_directories(settings->system_file_path);
        // These are the totals the merge divides: with two equally scored files each gets 500 kB
        // and 50 connections.
        settings->total_speed_max_kb = 1000;
        settings->max_connections = 100;
        settings->peer_count_query = [this](const SeedFileInfo& r) { queried.push_back(r.m_path); };
        settings->announce_new_file = [this](const SeedFileInfo& r) { added.push_back(r.m_path); };
        settings->announce_removed_file = [this](const SeedFileInfo& r) {
            removed.push_back(r.m_path);
        };
    }

    // Builds a record for a file under the temporary directory, passing the same id for both
    // identifier arguments of make_record.
    std::unique_ptr<SeedFileInfo> record(const std::string& name, uint64_t size, uint8_t id) {
        return test::make_record(dir.path() + "/" + name, size, id, id, settings);
    }
    // The index path for a catalogued file is derived from the system file path and the file's own
    // path, with the .idx suffix.
    std::string index_of(const std::string& name) {
        return FileUtil::side_file_path(settings->system_file_path, dir.path() + "/" + name,
                                        ".idx");
    }

    test::TempDir dir;
    test::TestClock clock;
    std::shared_ptr<CatalogueSettings> settings = test::make_settings(clock);
    SeedFileList seeds{settings};
    SeedFileList candidates{settings};
    scanstat progress;
    std::vector<std::string> queried, added, removed;
    // Starts at -1 so a test can tell a count callback that never ran from a count of zero.
    int count = -1;
};

// One merge: kept.rmvb matches a live seed, gone.rmvb is missing from the fresh list so it is
// removed and announced, new.rmvb is added and announced, and the candidate list is replaced as a
// whole.
TEST_F(FileListUpdateHandlerTest, MergeKeepsStatisticsAndSharesTheBandwidthOut) {
    seeds.add_seedfile(record("kept.rmvb", kSize, 1), false);
    seeds.add_seedfile(record("gone.rmvb", kSize, 2), false);
    // Set only on the live record; the fresh record for the same path starts without them, so
    // reading 777 and 5 afterwards shows the merge kept the old statistics.
    seeds.at(0)->m_stat.m_total_p2p50_uploaded = 777;
    seeds.at(0)->m_block_stats[0].offered = 5;
    candidates.add_seedfile(record("old-candidate.rmvb", kSize, 9), false);

    FileListUpdateSettings s;
    s.reset_block_score_interval_seconds = 600;
    // The last argument receives the seed count after each apply.
    FileListUpdateHandler handler(seeds, candidates, progress, s, [this](int n) { count = n; });

    auto fresh = std::make_unique<SeedFileList>(settings);
    fresh->add_seedfile(record("kept.rmvb", kSize, 1), false);
    fresh->add_seedfile(record("new.rmvb", kSize + 1, 3), false);
    auto fresh_candidates = std::make_unique<SeedFileList>(settings);
    fresh_candidates->add_seedfile(record("candidate.rmvb", kSize, 8), false);

    // Handed over through the pipe record, as the updater does.
    FileListUpdateResult r;
    // release() gives ownership to the record as a bare address, and the handler from
    // filelist_update_kind turns it back into a unique_ptr, so the test must not free these lists.
    r.m_seed_file_list = reinterpret_cast<uintptr_t>(fresh.release());
    r.m_candidate_list = reinterpret_cast<uintptr_t>(fresh_candidates.release());
    const std::string bytes = encode_pipe_record(r);
    filelist_update_kind([&handler](std::unique_ptr<SeedFileList> s,
                                    std::unique_ptr<SeedFileList> c) {
        handler.apply(std::move(s), std::move(c));
    }).handle(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());

    ASSERT_EQ(seeds.size(), 2);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(seeds.at(0)->m_path, dir.path() + "/kept.rmvb");
    EXPECT_EQ(seeds.at(0)->m_stat.m_total_p2p50_uploaded, 777u);
    EXPECT_EQ(seeds.at(1)->m_path, dir.path() + "/new.rmvb");
    EXPECT_EQ(added, std::vector<std::string>{dir.path() + "/new.rmvb"});
    EXPECT_EQ(removed, std::vector<std::string>{dir.path() + "/gone.rmvb"});
    ASSERT_EQ(candidates.size(), 1);
    EXPECT_EQ(candidates.at(0)->m_path, dir.path() + "/candidate.rmvb");

    // Equal scores: each file gets half of the speed and of the connections.
    for (int i = 0; i < 2; ++i) {
        // 1000 kB / 2 = 500 and 100 connections / 2 = 50, because both records score the same.
        EXPECT_EQ(seeds.at(i)->m_bandwidth_share_kb, 500);
        EXPECT_EQ(seeds.at(i)->m_connection_share, 50);
    }
    // Every catalogued file has its index written, the removed one kept its statistics there.
    EXPECT_NE(test::read_whole_file(index_of("kept.rmvb")).find("total_p2p50_uploaded=777\n"),
              std::string::npos);
    EXPECT_TRUE(file_exists(index_of("new.rmvb")));
    EXPECT_TRUE(file_exists(index_of("gone.rmvb")));
    // One peer-count query for each catalogued file, the kept one and the new one.
    EXPECT_EQ(queried.size(), 2u);

    // Block scores are reset only once their interval has passed since the last reset.
    EXPECT_EQ(seeds.at(0)->m_block_stats[0].offered, 5u);
    // Exactly 600 s after the handler was built reaches the interval; the empty fresh list also
    // removes both seeds, which is why the count drops to 0.
    clock.now += 600;
    handler.apply(std::make_unique<SeedFileList>(settings),
                  std::make_unique<SeedFileList>(settings));
    EXPECT_EQ(seeds.size(), 0);
    EXPECT_EQ(count, 0);
    // The reset time is kept in milliseconds: the clock's seconds times 1000.
    EXPECT_EQ(handler.last_block_score_reset_ms(), clock.now * 1000);
}

// 599 s is one short of the 600 s interval and leaves the block stats alone; one more second
// reaches it and zeroes them, so the reset fires at exactly the interval. An interval of 0 turns
// the peer-count queries off instead of running them on every pass.
TEST_F(FileListUpdateHandlerTest, BlockScoresWaitForTheirIntervalAndZeroSwitchesQueriesOff) {
    seeds.add_seedfile(record("kept.rmvb", kSize, 1), false);
    seeds.at(0)->m_block_stats[3].uploaded_kb = 9;
    FileListUpdateSettings s;
    s.reset_block_score_interval_seconds = 600;
    s.peer_count_query_interval_seconds = 0;
    FileListUpdateHandler handler(seeds, candidates, progress, s);
    auto same = [this] {
        auto l = std::make_unique<SeedFileList>(settings);
        l->add_seedfile(record("kept.rmvb", kSize, 1), false);
        return l;
    };
    clock.now += 599;
    handler.apply(same(), std::make_unique<SeedFileList>(settings));
    EXPECT_EQ(seeds.at(0)->m_block_stats[3].uploaded_kb, 9u);
    clock.now += 1;
    handler.apply(same(), std::make_unique<SeedFileList>(settings));
    EXPECT_EQ(seeds.at(0)->m_block_stats[3].uploaded_kb, 0u);
    EXPECT_TRUE(queried.empty());
}

// The first apply writes the index; a line appended to it survives an apply whose record text is
// unchanged, and disappears once a statistic changes and the file is rewritten.
TEST_F(FileListUpdateHandlerTest, AnIndexIsWrittenAgainOnlyWhenItsTextChanged) {
    seeds.add_seedfile(record("kept.rmvb", kSize, 1), false);
    FileListUpdateHandler handler(seeds, candidates, progress, FileListUpdateSettings{});
    auto same = [this] {
        auto l = std::make_unique<SeedFileList>(settings);
        l->add_seedfile(record("kept.rmvb", kSize, 1), false);
        return l;
    };
    handler.apply(same(), std::make_unique<SeedFileList>(settings));
    ASSERT_NE(test::read_whole_file(index_of("kept.rmvb")).find("total_p2p40_uploaded=0\n"),
              std::string::npos);
    // Marked on disk: an unchanged record leaves the file as it is.
    std::ofstream(index_of("kept.rmvb"), std::ios::app) << "#mark\n";
    handler.apply(same(), std::make_unique<SeedFileList>(settings));
    EXPECT_NE(test::read_whole_file(index_of("kept.rmvb")).find("#mark"), std::string::npos);
    seeds.at(0)->m_stat.m_total_p2p40_uploaded = 5;
    handler.apply(same(), std::make_unique<SeedFileList>(settings));
    const std::string index = test::read_whole_file(index_of("kept.rmvb"));
    EXPECT_EQ(index.find("#mark"), std::string::npos);
    EXPECT_NE(index.find("total_p2p40_uploaded=5\n"), std::string::npos);
}

TEST_F(FileListUpdateHandlerTest, ARecordReplacedUnderItsNameLeavesTheNewIndexAlone) {
    // The file grew: the loader wrote the new identifiers into the index of the same path.
    seeds.add_seedfile(record("film.rmvb", kSize, 1), false);
    FileListUpdateHandler handler(seeds, candidates, progress, FileListUpdateSettings{});
    auto fresh = std::make_unique<SeedFileList>(settings);
    fresh->add_seedfile(record("film.rmvb", kSize * 2, 4), false);
    const std::string new_cid = fresh->at(0)->m_cid_hex;
    // The fresh record writes its own index first, as the loader does, so the apply must not
    // overwrite it with the old record's text.
    fresh->at(0)->save_index();

    handler.apply(std::move(fresh), std::make_unique<SeedFileList>(settings));
    ASSERT_EQ(seeds.size(), 1);
    EXPECT_EQ(seeds.at(0)->m_file_size, kSize * 2);
    // The old size with id 1 finds nothing any more: the larger file replaced the old record
    // instead of sitting beside it.
    EXPECT_EQ(seeds.find_by_cid(kSize, test::make_id(1).data()), -1);
    EXPECT_NE(test::read_whole_file(index_of("film.rmvb")).find("CID=" + new_cid + "\n"),
              std::string::npos);
}

// Both intervals are configured in minutes and stored in seconds: 2 minutes gives 120 s and 0
// stays 0. With no keys set the defaults are 14400 s (240 minutes) and 1800 s (30 minutes).
TEST(FileListUpdateSettingsTest, IntervalsAreReadInMinutes) {
    ConfigReader config;
    config.set_int("distserver.upload.policy.reset.block.score.interval.minutes", 2);
    config.set_int("distserver.query.online.peerrc.count.interval.minutes", 0);
    const FileListUpdateSettings s = FileListUpdateSettings::from_config(config);
    EXPECT_EQ(s.reset_block_score_interval_seconds, 120);
    EXPECT_EQ(s.peer_count_query_interval_seconds, 0);
    const FileListUpdateSettings d = FileListUpdateSettings::from_config(ConfigReader());
    EXPECT_EQ(d.reset_block_score_interval_seconds, 14400);
    EXPECT_EQ(d.peer_count_query_interval_seconds, 1800);
}

}  // namespace

// Built without the fixture so the callbacks capture local vectors; one path stays in the
// catalogue across passes whose fresh record differs only in m_in_service.
TEST(FileListUpdateHandlerServiceTest, ServiceStateOfAPassReachesTheCatalogueAndTheHubs) {
    test::TempDir dir;
    test::TestClock clock;
    auto settings = test::make_settings(clock);
    settings->system_file_path = dir.path() + "/sysfile/";
    std::vector<std::string> added, removed;
    settings->announce_new_file = [&added](const SeedFileInfo& r) { added.push_back(r.m_path); };
    settings->announce_removed_file = [&removed](const SeedFileInfo& r) {
        removed.push_back(r.m_path);
    };
    const std::string path = dir.path() + "/set-aside.rmvb";
    SeedFileList seeds{settings};
    SeedFileList candidates{settings};
    scanstat progress;
    seeds.add_seedfile(test::make_record(path, kSize, 1, 1, settings), false);
    FileListUpdateHandler handler(seeds, candidates, progress, FileListUpdateSettings{});
    // Each pass hands over a one-record list for the same path with the given service state,
    // together with an empty candidate list.
    auto pass = [&](bool in_service) {
        auto fresh = std::make_unique<SeedFileList>(settings);
        fresh->add_seedfile(test::make_record(path, kSize, 1, 1, settings), false);
        fresh->at(0)->m_in_service = in_service;
        handler.apply(std::move(fresh), std::make_unique<SeedFileList>(settings));
    };

    pass(false);
    ASSERT_EQ(seeds.size(), 1);
    EXPECT_FALSE(seeds.at(0)->m_in_service);
    // copy_at reads the copy kept for the hub threads, which must show the out-of-service state as
    // well.
    EXPECT_FALSE(seeds.copy_at(0)->m_in_service) << "the hub threads' copies show it too";
    EXPECT_EQ(removed, std::vector<std::string>{path});
    // Announced once, not again at every pass nor when it finally leaves.
    pass(false);
    // An empty list finally removes the file; it was already announced as removed when it left
    // service, so the removed list keeps its single entry.
    handler.apply(std::make_unique<SeedFileList>(settings),
                  std::make_unique<SeedFileList>(settings));
    EXPECT_EQ(removed.size(), 1u);
    EXPECT_TRUE(added.empty());

    // A file that comes back into service is announced again.
    seeds.add_seedfile(test::make_record(path, kSize, 1, 1, settings), false);
    // Marks the re-added file out of service directly, so the next pass sees an out-of-service
    // file coming back.
    seeds.set_out_of_service(0);
    pass(true);
    EXPECT_TRUE(seeds.at(0)->m_in_service);
    EXPECT_EQ(added, std::vector<std::string>{path});
}

TEST_F(FileListUpdateHandlerTest, AWithdrawnIndexIsNeverWrittenOver) {
    seeds.add_seedfile(record("withdrawn.rmvb", kSize, 1), false);
    seeds.add_seedfile(record("leaving.rmvb", kSize, 2), false);
    // An index that holds a bare path instead of index text counts as withdrawn here, and must be
    // left byte for byte.
    std::ofstream(index_of("withdrawn.rmvb")) << "/films/withdrawn.rmvb";
    // An empty index is left as it is too, even though leaving.rmvb is removed and a removal
    // otherwise saves the index.
    std::ofstream(index_of("leaving.rmvb")) << "";
    FileListUpdateHandler handler(seeds, candidates, progress, FileListUpdateSettings{});
    // The pass still has the first file (it was loaded before the withdrawal); the second one
    // it left out, so the merge removes it, which saves the index of a file otherwise.
    auto fresh = std::make_unique<SeedFileList>(settings);
    fresh->add_seedfile(record("withdrawn.rmvb", kSize, 1), false);
    handler.apply(std::move(fresh), std::make_unique<SeedFileList>(settings));
    EXPECT_EQ(seeds.size(), 1);
    EXPECT_EQ(test::read_whole_file(index_of("withdrawn.rmvb")), "/films/withdrawn.rmvb");
    EXPECT_EQ(test::read_whole_file(index_of("leaving.rmvb")), "");
}

TEST_F(FileListUpdateHandlerTest, AFileWithdrawnWhileThePassRanIsNotAddedBack) {
    FileListUpdateHandler handler(seeds, candidates, progress, FileListUpdateSettings{});
    // Deleted through the admin port after the pass had loaded it.
    std::ofstream(index_of("deleted.rmvb")) << "/films/deleted.rmvb";
    auto fresh = std::make_unique<SeedFileList>(settings);
    fresh->add_seedfile(record("deleted.rmvb", kSize, 1), false);
    fresh->add_seedfile(record("new.rmvb", kSize, 2), false);
    handler.apply(std::move(fresh), std::make_unique<SeedFileList>(settings));
    ASSERT_EQ(seeds.size(), 1);
    EXPECT_EQ(seeds.at(0)->m_path, dir.path() + "/new.rmvb");
    EXPECT_EQ(added, std::vector<std::string>{dir.path() + "/new.rmvb"});
}
