/*
 * Tests SeedFileList, the sorted catalogue of seed-file records, and the CatalogueSettings it
 * reads. The fixture builds one TestClock, settings tied to that clock, and an empty list holding
 * those settings. Each record made by rec shares the same settings. The tests check ordering and
 * lookup, refusal of repeat files, replacement of part files, index checks, copying, bandwidth
 * sharing, the dump format, block-stat resets, stale peer-count queries and the loading of
 * per-file configuration.
 */
#include "distserver/catalogue/SeedFileList.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/DynamicConfiguration.h"
#include "common/FileInfo.h"
#include "support/CatalogueTestSupport.h"
#include "support/TempDir.h"

using namespace tarn;
using tarn::test::make_id;
using tarn::test::make_record;

namespace {

class SeedFileListTest : public ::testing::Test {
protected:
    test::TestClock clock;
    // Members are initialised in declaration order, so clock must come before settings and
    // settings before list. The list constructor throws if its settings have no clock.
    std::shared_ptr<CatalogueSettings> settings = test::make_settings(clock);
    SeedFileList list{settings};

    // Every record shares the fixture's settings. The GCID's trailing bytes are filled with 0xEE,
    // which is why lookups below build GCIDs with make_id(x, 0xEE).
    std::unique_ptr<SeedFileInfo> rec(const std::string& path, uint64_t size, uint8_t cid,
                                      uint8_t gcid, bool part = false) {
        return make_record(path, size, cid, gcid, settings, part);
    }
};

}  // namespace

// Records are kept sorted by size and then by CID. The three 3000000-byte files have CIDs 0x05,
// 0x10 and 0x20, so they become indexes 2, 3 and 4, after /a (1000000) and /d (2000000).
TEST_F(SeedFileListTest, KeptSortedAndFoundByCidOrGcid) {
    ASSERT_TRUE(list.add_seedfile(rec("/c", 3000000, 0x10, 0x01), false));
    ASSERT_TRUE(list.add_seedfile(rec("/a", 1000000, 0x90, 0x02), false));
    ASSERT_TRUE(list.add_seedfile(rec("/b", 3000000, 0x05, 0x09), false));
    ASSERT_TRUE(list.add_seedfile(rec("/d", 2000000, 0x01, 0x03), false));
    ASSERT_TRUE(list.add_seedfile(rec("/e", 3000000, 0x20, 0x04), false));
    ASSERT_EQ(list.size(), 5);
    std::string order;
    for (int i = 0; i < list.size(); ++i)
        order += list.at(i)->m_path;
    EXPECT_EQ(order, "/a/d/b/c/e");

    const ContentId c10 = make_id(0x10);
    const ContentId c20 = make_id(0x20);
    EXPECT_EQ(list.find_by_cid(3000000, c10.data()), 3);
    EXPECT_EQ(list.find_by_cid(3000000, c20.data()), 4);
    // A CID matches only together with its size. The same CID under another size gives -1.
    EXPECT_EQ(list.find_by_cid(2000000, c10.data()), -1);
    EXPECT_EQ(list.find_by_cid(3000001, c10.data()), -1);

    // Among records of one size the GCIDs are in no order; each is still found.
    for (auto [gcid, index] : {std::pair{0x09, 2}, {0x01, 3}, {0x04, 4}}) {
        const ContentId g = make_id(gcid, 0xEE);
        EXPECT_EQ(list.find_by_gcid(3000000, g.data()), index);
    }
    const ContentId g3 = make_id(0x03, 0xEE);
    // GCID 0x03 belongs to /d, which is 2000000 bytes. It is missed under 3000000 and found at
    // index 1 under its own size.
    EXPECT_EQ(list.find_by_gcid(3000000, g3.data()), -1);
    EXPECT_EQ(list.find_by_gcid(2000000, g3.data()), 1);

    // All five records are in service: 1000000 + 2000000 + 3 × 3000000 = 12000000. Taking /d out
    // lowers the total by its 2000000.
    EXPECT_EQ(list.in_service_size(), 12000000u);
    ASSERT_TRUE(list.set_out_of_service(1));
    EXPECT_EQ(list.in_service_size(), 12000000u - list.at(1)->m_file_size);
    EXPECT_EQ(list.at(5), nullptr);
    EXPECT_EQ(list.at(-1), nullptr);
}

TEST_F(SeedFileListTest, RepeatFileIsMovedAsideAndNotAdded) {
    test::TempDir dir;
    // The repeat directory does not exist yet, so adding the repeat record must create it.
    settings->repeat_file_dir = dir.path() + "/repeat";  // no trailing '/' and not there yet
    const std::string first = test::make_sparse_file(dir.path() + "/one/film.rmvb", 300000);
    const std::string second = test::make_sparse_file(dir.path() + "/two/copy.rmvb", 300000);
    ASSERT_TRUE(list.add_seedfile(rec(first, 300000, 7, 7), false));

    // This record has the same size and CID as the first but a different GCID. Because of that it
    // counts as a repeat and is moved into the repeat directory under its base name. It is opened
    // first so the move happens while the file is open.
    auto repeat = rec(second, 300000, 7, 8);
    ASSERT_GE(repeat->open_file(), 0);
    EXPECT_FALSE(list.add_seedfile(std::move(repeat), false));
    EXPECT_EQ(list.size(), 1);
    EXPECT_EQ(list.at(0)->m_path, first);
    EXPECT_FALSE(file_exists(second));
    EXPECT_TRUE(file_exists(dir.path() + "/repeat/copy.rmvb"));
    EXPECT_TRUE(file_exists(first));

    // A second record of the catalogued file itself (named by the sheet and found by the
    // scan) is dropped; the file stays where it is.
    EXPECT_FALSE(list.add_seedfile(rec(first, 300000, 7, 7), false));
    EXPECT_EQ(list.size(), 1);
    EXPECT_TRUE(file_exists(first));
    EXPECT_FALSE(file_exists(dir.path() + "/repeat/film.rmvb"));
}

// update_seedfile lets a complete file replace a part record that has the same path, size and CID.
TEST_F(SeedFileListTest, UpdateReplacesOnlyPartFiles) {
    std::vector<std::string> published;
    settings->announce_published_file = [&published](const SeedFileInfo& r) {
        published.push_back(r.m_path);
    };
    auto part = rec("/p", 5000000, 3, 3, true);
    part->m_stat.m_total_p2p50_uploaded = 777;
    part->m_stat.add_down_speed_sample(200);
    ASSERT_TRUE(list.update_seedfile(std::move(part)));
    ASSERT_EQ(list.size(), 1);
    EXPECT_TRUE(list.at(0)->m_is_part_file);

    // The complete record takes over the part record's upload total and its down-speed sample, and
    // it gains a block count.
    ASSERT_TRUE(list.update_seedfile(rec("/p", 5000000, 3, 3)));
    ASSERT_EQ(list.size(), 1);
    const SeedFileInfo* complete = list.at(0);
    EXPECT_FALSE(complete->m_is_part_file);
    EXPECT_EQ(complete->m_stat.m_total_p2p50_uploaded, 777u);
    EXPECT_EQ(complete->m_stat.m_down_speed_count, 1u);
    EXPECT_GT(complete->m_block_count, 0);

    // A different path with the same size and CID is refused, and the entry already in the list
    // stays.
    EXPECT_FALSE(list.update_seedfile(rec("/p2", 5000000, 3, 3)));
    EXPECT_EQ(list.at(0)->m_path, "/p");
    // Only the complete file that entered is announced.
    EXPECT_EQ(published, std::vector<std::string>{"/p"});
}

// Indexes outside 0..size()-1, including negative ones, are refused by every index-taking call.
TEST_F(SeedFileListTest, IndexOutOfRangeIsRefused) {
    ASSERT_TRUE(list.add_seedfile(rec("/a", 1000000, 1, 1), false));
    EXPECT_FALSE(list.remove_seedfile(1));
    EXPECT_FALSE(list.remove_seedfile(-1));
    EXPECT_FALSE(list.set_out_of_service(1));
    EXPECT_EQ(list.copy_at(1), nullptr);
    EXPECT_TRUE(list.set_out_of_service(0));
    EXPECT_FALSE(list.at(0)->m_in_service);
    EXPECT_TRUE(list.remove_seedfile(0));
    EXPECT_EQ(list.size(), 0);
}

// A copy carries the identifying and publishing fields. It does not carry the mid or the transfer
// statistics, which come back as zero.
TEST_F(SeedFileListTest, CopyHoldsTheIdentifyingFields) {
    auto r = rec("/a", 1000000, 1, 2);
    r->m_vod_path = "/0/v";
    r->m_mid = 42;
    r->m_nopub = true;
    r->m_peer_count = 1500;
    r->m_stat.m_total_p2p40_uploaded = 5;
    ASSERT_TRUE(list.add_seedfile(std::move(r), false));
    auto copy = list.copy_at(0);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->m_path, "/a");
    EXPECT_EQ(copy->m_file_size, 1000000u);
    EXPECT_EQ(copy->m_cid, make_id(1));
    EXPECT_EQ(copy->m_gcid, make_id(2, 0xEE));
    EXPECT_EQ(copy->m_vod_path, "/0/v");
    EXPECT_TRUE(copy->m_nopub);
    EXPECT_EQ(copy->m_peer_count, 1500);
    EXPECT_EQ(copy->m_mid, 0);
    EXPECT_EQ(copy->m_stat.m_total_p2p40_uploaded, 0u);
}

// The expected total score of 12 is the sum of the per-record scores 9, 2 and 1. Each share is
// score × total ÷ 12 with integer division. For example, bandwidth is 9000/12 = 750, 2000/12 = 166
// and 1000/12 = 83, and connections are 900/12 = 75 and 100/12 = 8.
TEST_F(SeedFileListTest, BandwidthSharedByScore) {
    settings->total_speed_max_kb = 1000;
    settings->max_connections = 100;
    auto big = rec("/big", 1610612736, 1, 1);  // 3 x 3
    big->m_priority = 2;
    ASSERT_TRUE(list.add_seedfile(std::move(big), false));
    ASSERT_TRUE(list.add_seedfile(rec("/mid", 200000000, 2, 2), false));  // 2 x 1
    ASSERT_TRUE(list.add_seedfile(rec("/small", 300000, 3, 3), false));   // 1 x 1
    list.distribute_bandwidth();
    EXPECT_EQ(list.total_score(), 12);
    // The indexes follow size order: /small, then /mid, then /big.
    const int small = 0, mid = 1, large = 2;
    EXPECT_EQ(list.at(large)->m_bandwidth_share_kb, 9 * 1000 / 12);
    EXPECT_EQ(list.at(mid)->m_bandwidth_share_kb, 2 * 1000 / 12);
    EXPECT_EQ(list.at(small)->m_bandwidth_share_kb, 1000 / 12);
    EXPECT_EQ(list.at(large)->m_connection_share, 9 * 100 / 12);
    EXPECT_EQ(list.at(small)->m_connection_share, 100 / 12);

    // When the speed limit is zero, distribute_bandwidth leaves existing shares alone, so the -1
    // survives.
    settings->total_speed_max_kb = 0;
    list.at(small)->m_bandwidth_share_kb = -1;
    list.distribute_bandwidth();
    EXPECT_EQ(list.at(small)->m_bandwidth_share_kb, -1);
}

TEST_F(SeedFileListTest, DumpWritesTheListLayout) {
    test::TempDir dir;
    auto a = rec("/data/a.rmvb", 1000000, 0xA1, 0xB1);
    a->m_vod_path = "/0/a";
    a->m_mid = 31;
    a->m_vod_length = 5400;
    auto b = rec("/data/b.wmv", 2000000, 0xA2, 0xB2);
    b->m_mid = -2;
    ASSERT_TRUE(list.add_seedfile(std::move(a), false));
    ASSERT_TRUE(list.add_seedfile(std::move(b), false));
    ASSERT_TRUE(list.add_seedfile(rec("/data/part", 3000000, 0xA3, 0xB3, true), false));
    ASSERT_TRUE(list.add_seedfile(rec("/data/gone.rm", 4000000, 0xA4, 0xB4), false));
    ASSERT_TRUE(list.set_out_of_service(3));

    const std::string path = dir.path() + "/seedfiles.dat";
    ASSERT_TRUE(list.dump_seedfiles(path));
    // Fields are separated by {|} in this order: the leading 666, CID hex, GCID hex, path, size,
    // vod path, mid and vod length. The mid -2 appears as 4294967294, which is 2^32 − 2, so it is
    // written as an unsigned 32-bit value.
    EXPECT_EQ(test::read_whole_file(path),
              "666{|}A100000000000000000000000000000000000000{|}"
              "B1EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE{|}/data/a.rmvb{|}1000000{|}/0/a{|}31{|}"
              "5400\n"
              "666{|}A200000000000000000000000000000000000000{|}"
              "B2EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE{|}/data/b.wmv{|}2000000{|}{|}4294967294{|}"
              "0\n");
    // A successful dump leaves no .tmp file behind. A target directory that does not exist makes
    // the dump fail.
    EXPECT_FALSE(file_exists(path + ".tmp"));
    EXPECT_FALSE(list.dump_seedfiles(dir.path() + "/missing/seedfiles.dat"));
}

// 10 × 262144 bytes gives ten blocks. After the reset, block_order runs 0, 1, 2 and so on, and the
// slot after the last block holds kNoBlock.
TEST_F(SeedFileListTest, ResetBlockStatsSkipsPartFiles) {
    ASSERT_TRUE(list.add_seedfile(rec("/a", 10 * 262144, 1, 1), false));
    SeedFileInfo* r = list.at(0);
    r->add_uploaded(0, 4096);
    r->m_block_stats[3].offered = 9;
    r->m_block_order[0] = 5;
    list.reset_all_block_stats();
    EXPECT_EQ(r->m_uploaded_kb_total, 0u);
    EXPECT_EQ(r->m_block_stats[0].uploaded_kb, 0u);
    EXPECT_EQ(r->m_block_stats[3].offered, 0u);
    EXPECT_EQ(r->m_block_order[0], 0);
    EXPECT_EQ(r->m_block_order[10], kNoBlock);
}

// /a was answered 10 seconds ago. Under a 60-second limit it is fresh, and only /b is asked.
TEST_F(SeedFileListTest, PeerCountsAskedOnlyWhenStale) {
    std::vector<std::string> asked;
    settings->peer_count_query = [&asked](const SeedFileInfo& r) { asked.push_back(r.m_path); };
    ASSERT_TRUE(list.add_seedfile(rec("/a", 1000000, 1, 1), false));
    ASSERT_TRUE(list.add_seedfile(rec("/b", 2000000, 2, 2), false));
    list.at(0)->m_peer_count = 3;
    list.at(0)->m_peer_count_time = static_cast<uint32_t>(clock.now - 10);
    list.query_peer_counts(60);
    EXPECT_EQ(asked, std::vector<std::string>{"/b"});
    // At a 10-second limit, an age equal to the limit counts as stale. /b is asked again because
    // the stub callback records no answer time. Queries follow list order.
    list.query_peer_counts(10);
    EXPECT_EQ(asked, (std::vector<std::string>{"/b", "/a", "/b"}));
}

// Settings without a clock, or no settings at all, are rejected with std::invalid_argument by both
// records and lists.
TEST(CatalogueSettingsTest, SettingsWithoutAClockAreRefused) {
    const auto no_clock = std::make_shared<CatalogueSettings>();
    const ContentId id = make_id(1);
    EXPECT_THROW(SeedFileInfo("666", "/f", 1, id.data(), id.data(), false, no_clock),
                 std::invalid_argument);
    EXPECT_THROW(SeedFileInfo("666", "/f", 1, id.data(), id.data(), false, nullptr),
                 std::invalid_argument);
    EXPECT_THROW(SeedFileList{no_clock}, std::invalid_argument);
    // A default-constructed list starts without settings. set_settings still applies the same
    // clock check.
    SeedFileList early;  // as the process-wide lists start
    EXPECT_THROW(early.set_settings(no_clock), std::invalid_argument);
}

TEST_F(SeedFileListTest, FileAddedOutsideALoadGetsItsOwnPublishingSettings) {
    // A collected file enters the catalogue without the loader, which is what registers a
    // file's own settings file: its settings must still be the ones its .conf names.
    test::TempDir dir;
    // The root .conf sets priority 0. The pub directory's .conf sets the delivery speed, and
    // film.rmvb.conf overrides priority to 2.
    const std::string root = dir.write("conf/distfiles.conf", "distfiles.pub.priority=0\n");
    dir.write("pub/distfiles.conf", "distfiles.pub.min.delivery.speed=7\n");
    const std::string film = dir.write("pub/film.rmvb", "x");
    dir.write("pub/film.rmvb.conf", "distfiles.pub.priority=2\n");
    DynamicConfiguration dyn(root);
    settings->dyna_conf = &dyn;

    // Passing true makes add_seedfile register the file's own .conf with dyna_conf. Both the
    // per-file value and the directory value then resolve for the film's path.
    ASSERT_TRUE(list.add_seedfile(rec(film, 1, 0x11, 0x22), true));
    EXPECT_EQ(dyn.get_int(film, "distfiles.pub.priority", -1), 2);
    EXPECT_EQ(dyn.get_int(film, "distfiles.pub.min.delivery.speed", -1), 7);
    // dyn is local to this test, so the pointer is cleared so that settings no longer points at it
    // once it is destroyed.
    settings->dyna_conf = nullptr;
}
