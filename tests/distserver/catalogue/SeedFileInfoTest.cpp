/*
 * Checks SeedFileInfo, the record kept for each served file, and SeedFileStat, its session and
 * upload counters. The tests cover how a record cuts a file into at most 128 upload blocks, picks
 * blocks to offer, counts uploaded kilobytes per block and scores bandwidth priority. They also
 * cover how it slides an upload window over big files, keeps or closes its descriptor and writes
 * its .idx file. Records come from make_record with settings built around the fixture's TestClock,
 * so advancing clock.now drives every time-based check. Settings that shape a record are changed
 * before make_record is called.
 */
#include "distserver/catalogue/SeedFileInfo.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/FileUrl.h"
#include "common/LocalTime.h"
#include "support/CatalogueTestSupport.h"
#include "support/TempDir.h"

using namespace tarn;
using tarn::test::make_record;

namespace {

// B is 256 KiB, the smallest block size in the cases below; MiB and GiB are the binary units.
constexpr uint64_t B = 262144;
constexpr uint64_t MiB = 1048576;
constexpr uint64_t GiB = 1073741824;

// Each test gets its own clock and settings, and test time moves only when a test adds to
// clock.now.
class SeedFileInfoTest : public ::testing::Test {
protected:
    test::TestClock clock;
    std::shared_ptr<CatalogueSettings> settings = test::make_settings(clock);
};

}  // namespace

// Block size doubles from 256 KiB until the count fits in 128. At 1 MiB blocks, 129 MiB would need
// 129, so 2 MiB blocks give 65. At 256 KiB, 128 * B + 1 needs 129 blocks, so 512 KiB blocks give
// 65. 200 GiB takes 2 GiB blocks for 100.
TEST_F(SeedFileInfoTest, UploadBlocksStayAtMost128) {
    struct Case {
        uint64_t size;
        int32_t count;
        uint64_t block_size;
    } cases[] = {
        {128 * MiB, 128, 1048576},   {129 * MiB, 65, 2097152},  {100 * 1024, 1, 262144},
        {10 * B, 10, 262144},        {128 * B + 1, 65, 524288}, {200 * GiB, 100, 2 * GiB},
        {4096 * GiB, 128, 32 * GiB},
    };
    for (const Case& c : cases) {
        auto r = make_record("/f", c.size, 1, 1, settings);
        EXPECT_EQ(r->m_block_count, c.count) << c.size;
        EXPECT_EQ(r->m_block_size, c.block_size) << c.size;
        // m_block_order starts as 0, 1, ..., count - 1, and the slot after the last block holds
        // kNoBlock; a file using all kMaxUploadBlocks has no such slot to check.
        EXPECT_EQ(r->m_block_order[0], 0);
        EXPECT_EQ(r->m_block_order[c.count - 1], c.count - 1);
        if (c.count < kMaxUploadBlocks) {
            EXPECT_EQ(r->m_block_order[c.count], kNoBlock) << c.size;
        }
    }
}

// A record made as a part file (last argument true) gets no blocks, yet still stamps its window
// time. It offers nothing and ignores uploads.
TEST_F(SeedFileInfoTest, PartFileHasNoBlocks) {
    auto r = make_record("/f", 500 * MiB, 1, 1, settings, true);
    EXPECT_EQ(r->m_block_count, 0);
    EXPECT_EQ(r->m_block_size, 0);
    EXPECT_EQ(r->m_block_order[0], kNoBlock);
    EXPECT_EQ(r->m_window_time, clock.now);
    BlockSet set;
    std::vector<uint16_t> added;
    EXPECT_FALSE(r->choose_uploadable_blocks(set, added, 10 * MiB, 0));
    r->add_uploaded(0, 4096);
    EXPECT_EQ(r->m_uploaded_kb_total, 0u);
}

// Adjacent set bits merge into one range: {0, 1, 2} gives offset 0, length 3 * B, and {5} gives 5
// * B, B. Adding 8 and 9 gives a third range of length B + 1000, since the last block is short, so
// it ends exactly at the file size. An empty set returns 0 and leaves ranges empty, so each call
// replaces the vector's old contents.
TEST_F(SeedFileInfoTest, MergeRunsOfBlocksIntoRanges) {
    const uint64_t size = 9 * B + 1000;  // ten blocks, the last one 1000 bytes
    auto r = make_record("/f", size, 1, 1, settings);
    ASSERT_EQ(r->m_block_count, 10);

    BlockSet set;
    for (int i : {0, 1, 2, 5})
        set.set(i);
    std::vector<ByteRange> ranges;
    EXPECT_EQ(r->merge_uploadable_blocks(set, ranges), 2);
    EXPECT_EQ(ranges, (std::vector<ByteRange>{{0, 3 * B}, {5 * B, B}}));

    set.set(8);
    set.set(9);
    EXPECT_EQ(r->merge_uploadable_blocks(set, ranges), 3);
    EXPECT_EQ(ranges.back(), (ByteRange{8 * B, B + 1000}));
    EXPECT_EQ(ranges.back().offset + ranges.back().length, size);

    EXPECT_EQ(r->merge_uploadable_blocks(BlockSet(), ranges), 0);
    EXPECT_TRUE(ranges.empty());
}

// A range crossing a block boundary is split, and each piece is credited to its own block in whole
// KiB. The expected counts are 1 for 1000 bytes and for 536 bytes, 0 for 300 bytes and 2 for 3000
// bytes.
TEST_F(SeedFileInfoTest, AddUploadedSplitsAtBlockBoundaries) {
    auto r = make_record("/f", 10 * B, 1, 1, settings);
    // 1536 bytes, the boundary 1000 bytes in: 1000 and 536 bytes both count 1 KiB.
    r->add_uploaded(B - 1000, 1536);
    EXPECT_EQ(r->m_block_stats[0].uploaded_kb, 1u);
    EXPECT_EQ(r->m_block_stats[1].uploaded_kb, 1u);
    EXPECT_EQ(r->m_uploaded_kb_total, 2u);

    // A 300-byte piece counts nothing, a 3000-byte piece 2 KiB.
    r->add_uploaded(2 * B - 300, 3300);
    EXPECT_EQ(r->m_block_stats[1].uploaded_kb, 1u);
    EXPECT_EQ(r->m_block_stats[2].uploaded_kb, 2u);
    EXPECT_EQ(r->m_uploaded_kb_total, 4u);

    r->add_uploaded(0, 511);                  // too short
    r->add_uploaded(10 * B - 4096, 4096);     // ends at the end of the file
    r->add_uploaded(10 * B - 1024, 1000000);  // passes it
    // None of the three calls above adds anything, block 9 included.
    EXPECT_EQ(r->m_uploaded_kb_total, 4u);
    EXPECT_EQ(r->m_block_stats[9].uploaded_kb, 0u);
}

// The cases pin the size band edges: exactly 100 MiB and exactly 1 GiB score like the band below,
// and one byte more moves up. A higher priority raises the score, and a priority of -5 still
// scores 1.
TEST_F(SeedFileInfoTest, PriorityScoreBySizeAndPriority) {
    struct Case {
        uint64_t size;
        int32_t priority;
        int32_t score;
    } cases[] = {
        {GiB + GiB / 2, 2, 9}, {GiB, 0, 2},           {GiB + 1, 0, 3},
        {100 * MiB, 1, 2},     {100 * MiB + 1, 1, 4}, {300 * 1024, -5, 1},
    };
    for (const Case& c : cases) {
        auto r = make_record("/f", c.size, 1, 1, settings);
        r->m_priority = c.priority;
        EXPECT_EQ(r->bandwidth_priority_score(), c.score) << c.size << " " << c.priority;
    }
}

// Speedup mode is on in these settings. The first call's small allowance offers nothing, and the
// 10 MiB call offers all ten blocks in one allocation round. Once every block is in set, a further
// call returns false without counting another round.
TEST_F(SeedFileInfoTest, SpeedupModeOffersEveryBlockOnce) {
    auto r = make_record("/f", 10 * B, 1, 1, settings);
    BlockSet set;
    std::vector<uint16_t> added;
    EXPECT_FALSE(r->choose_uploadable_blocks(set, added, 100, 100));
    EXPECT_TRUE(r->choose_uploadable_blocks(set, added, 10 * MiB, 0));
    EXPECT_EQ(set.count(), 10u);
    EXPECT_EQ(added.size(), 10u);
    EXPECT_EQ(r->m_alloc_rounds, 1);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(r->m_block_stats[i].offered, 1u);
    EXPECT_FALSE(r->choose_uploadable_blocks(set, added, 20 * MiB, 0));
    EXPECT_EQ(r->m_alloc_rounds, 1);
}

TEST_F(SeedFileInfoTest, MeasuredModeOffersLeastUsedBlocksByAllowance) {
    // Measured mode ranks blocks by use: blocks already uploaded from, or offered often, come
    // last.
    settings->speedup_mode_enabled = false;
    auto r = make_record("/f", 10 * B, 1, 1, settings);
    // Blocks 0..3 have been uploaded from, 9 offered often: 4..8 come first.
    for (int i = 0; i < 4; ++i)
        r->m_block_stats[i].uploaded_kb = 10;
    r->m_block_stats[9].offered = 30;

    BlockSet set;
    std::vector<uint16_t> added;
    // (9 blocks / 3) + 1 for a peer that has nothing yet.
    ASSERT_TRUE(r->choose_uploadable_blocks(set, added, 9 * B, 0));
    EXPECT_EQ(added, (std::vector<uint16_t>{4, 5, 6, 7}));
    EXPECT_EQ(r->m_block_stats[4].offered, 1u);

    added.clear();
    // A nonzero last argument (the peer already holds something) drops the +1. Three blocks' worth
    // divided by 3 gives one block: 8, the least-used block not yet in set.
    ASSERT_TRUE(r->choose_uploadable_blocks(set, added, 3 * B + 100, 100));
    EXPECT_EQ(added, (std::vector<uint16_t>{8}));

    // A large allowance is capped at 25 MiB worth of blocks (+1 for a new peer).
    auto big = make_record("/big", 128 * MiB, 2, 2, settings);
    BlockSet big_set;
    added.clear();
    // 128 MiB makes 1 MiB blocks, so the cap comes to 25 blocks and the new-peer extra to one
    // more.
    ASSERT_TRUE(big->choose_uploadable_blocks(big_set, added, 200 * MiB, 0));
    EXPECT_EQ(added.size(), 26u);
}

// 1.5 GiB needs 16 MiB blocks to stay within 128 (96 of them). The first window is size / 15 + 1,
// about 102.4 MiB long. Blocks 0..6 start inside it, but block 7, starting at 112 MiB, does not,
// so seven blocks are offered. Each advance adds one window length and stamps the clock, and
// fifteen advances wrap the start back to 0.
TEST_F(SeedFileInfoTest, BigFileUploadWindowMovesAndWraps) {
    settings->bigfile_partly_upload = true;
    const uint64_t size = GiB + GiB / 2;
    auto r = make_record("/f", size, 1, 1, settings);
    ASSERT_EQ(r->m_block_size, 16 * MiB);
    ASSERT_EQ(r->m_block_count, 96);
    // size / 16 + 1 is below 100 MiB, so the file is cut into size / 100 MiB = 15 windows.
    EXPECT_EQ(r->m_window_length, size / 15 + 1);
    EXPECT_EQ(r->m_window_start, 0u);
    EXPECT_TRUE(r->block_in_window(6));
    EXPECT_FALSE(r->block_in_window(7));
    EXPECT_FALSE(r->block_in_window(-1));
    EXPECT_FALSE(r->block_in_window(96));

    BlockSet set;
    std::vector<uint16_t> added;
    ASSERT_TRUE(r->choose_uploadable_blocks(set, added, size, 0));
    EXPECT_EQ(set.count(), 7u);

    clock.now += 10;
    r->advance_upload_window();
    EXPECT_EQ(r->m_window_start, size / 15 + 1);
    EXPECT_EQ(r->m_window_time, clock.now);
    EXPECT_FALSE(r->block_in_window(0));
    EXPECT_TRUE(r->block_in_window(7));
    for (int i = 0; i < 14; ++i)
        r->advance_upload_window();
    EXPECT_EQ(r->m_window_start, 0u);

    settings->bigfile_partly_upload = false;
    auto whole = make_record("/g", size, 2, 2, settings);
    // With partial upload off, the window length is 0 and every block counts as in the window.
    EXPECT_EQ(whole->m_window_length, 0u);
    EXPECT_TRUE(whole->block_in_window(95));
}

// open_file hands back the already open descriptor instead of opening again. close_if_idle keeps a
// busy file open but moves its window once 300 s have passed since the window time. It closes the
// file when there are no sessions in use, none recent and no bytes sent since the last reset, and
// keeps it open once bytes were sent.
TEST_F(SeedFileInfoTest, CloseIfIdleClosesOrMovesTheWindow) {
    test::TempDir dir;
    settings->bigfile_partly_upload = true;
    const std::string path = test::make_sparse_file(dir.path() + "/a.rmvb", 300 * MiB);
    auto r = make_record(path, 300 * MiB, 1, 1, settings);
    ASSERT_GE(r->open_file(), 0);
    EXPECT_EQ(r->open_file(), r->m_file_handle);

    // Busy: a session uses the file, so it stays open; the window moves after 300 s only.
    r->m_stat.inc_session_num(false, 0, clock.now * 1000);
    clock.now += 299;
    r->close_if_idle();
    EXPECT_EQ(r->m_window_start, 0u);
    clock.now += 1;
    r->close_if_idle();
    EXPECT_EQ(r->m_window_start, r->m_window_length);
    EXPECT_GE(r->m_file_handle, 0);

    // Idle: no session, nothing recent (the counter forgets after its slots), nothing sent.
    r->m_stat.dec_session_num(false);
    clock.now += 600;
    r->close_if_idle();
    EXPECT_EQ(r->m_file_handle, -1);

    // Bytes sent since the last reset count as activity.
    ASSERT_GE(r->open_file(), 0);
    r->m_stat.add_uploaded_bytes(true, 4096, clock.now * 1000);
    r->close_if_idle();
    EXPECT_GE(r->m_file_handle, 0);
}

// is_busy holds from five sessions in use, so the fifth inc crosses the line.
TEST_F(SeedFileInfoTest, BusyWithFiveSessions) {
    auto r = make_record("/f", 10 * B, 1, 1, settings);
    const uint64_t ms = static_cast<uint64_t>(clock.now) * 1000;
    for (int i = 0; i < 4; ++i)
        r->m_stat.inc_session_num(i % 2 == 0, 0, ms);
    // Four sessions in the current minute are neither 5 in use nor 15 recent.
    EXPECT_FALSE(r->is_busy());
    r->m_stat.inc_session_num(true, 0, ms);
    EXPECT_TRUE(r->is_busy());
}

// Fifteen sessions counted across the last five minutes also make a file busy, even with none in
// use at that moment.
TEST_F(SeedFileInfoTest, BusyWithFifteenSessionsInFiveMinutes) {
    auto r = make_record("/f", 10 * B, 1, 1, settings);
    // Three short sessions a minute: never 5 in use at once.
    auto minute_of_sessions = [&] {
        for (int i = 0; i < 3; ++i) {
            r->m_stat.inc_session_num(false, 0, static_cast<uint64_t>(clock.now) * 1000);
            r->m_stat.dec_session_num(false);
        }
    };
    for (int minute = 0; minute < 4; ++minute) {
        minute_of_sessions();
        EXPECT_FALSE(r->is_busy()) << minute;  // 3, 6, 9, 12 sessions
        clock.now += 60;
    }
    minute_of_sessions();
    EXPECT_TRUE(r->is_busy());  // 15 in the last five minutes
    clock.now += 60;            // the first minute's sessions leave the count
    EXPECT_FALSE(r->is_busy());
}

// change_file_path reopens the new path only when a file was open; a path that cannot be opened
// leaves the record closed.
TEST_F(SeedFileInfoTest, ChangeFilePathKeepsAnOpenFileOpen) {
    test::TempDir dir;
    const std::string a = test::make_sparse_file(dir.path() + "/a", 1000);
    const std::string b = test::make_sparse_file(dir.path() + "/b", 1000);
    auto r = make_record(a, 1000, 1, 1, settings);
    r->change_file_path(b);
    EXPECT_EQ(r->m_file_handle, -1);  // closed files stay closed
    ASSERT_GE(r->open_file(), 0);
    r->change_file_path(b);
    EXPECT_GE(r->m_file_handle, 0);
    r->change_file_path(dir.path() + "/missing");
    EXPECT_EQ(r->m_file_handle, -1);
}

// save_index writes a fixed text with CID and GCID in upper-case hex, the two totals as plain
// numbers and the download URL. Unset publication times are written as 0000, and vod_url is built
// from vodurl_host, upload_server_port and m_vod_path.
TEST_F(SeedFileInfoTest, SaveIndexWritesTheDocumentedLines) {
    test::TempDir dir;
    settings->system_file_path = dir.path() + "/sysfile/";
    settings->vodurl_host = "vod.example";
    settings->upload_server_port = 8001;
    std::filesystem::create_directories(settings->system_file_path);
    const std::string path = "/data/films/a.rmvb";
    const ContentId cid = test::make_id(0xAB, 0x01);
    const ContentId gcid = test::make_id(0xCD, 0x02);
    SeedFileInfo r("666", path, 5000000, cid.data(), gcid.data(), false, settings);
    r.m_stat.m_total_p2p40_uploaded = 123;
    r.m_stat.m_total_p2p50_uploaded = 4567890123ULL;
    r.m_vod_path = "/0/abc/a.rmvb";
    r.m_vod_length = 3600;
    r.m_mid = -2;
    ASSERT_TRUE(r.save_index());

    // The index name is system_file_path, then the file path with each '/' turned into '_', then
    // .idx.
    const std::string index = settings->system_file_path + "_data_films_a.rmvb.idx";
    EXPECT_EQ(r.index_path(), index);
    const std::string url = make_file_url(path, cid.data(), 5000000, gcid.data(), "666", 150,
                                          settings->main_conf, settings->dynamic_conf());
    EXPECT_EQ(test::read_whole_file(index),
              "## DO NOT MODIFY THIS FILE!!\n"
              "CID=AB01010101010101010101010101010101010101\n"
              "GCID=CD02020202020202020202020202020202020202\n"
              "total_p2p40_uploaded=123\n"
              "total_p2p50_uploaded=4567890123\n"
              "down_url=" +
                  url +
                  "\n"
                  "pub_first_time=0000\n"
                  "pub_last_time=0000\n"
                  "vod_url=http://vod.example:8001/0/abc/a.rmvb\n"
                  "vod_length=3600\n"
                  "mid=-2\n");

    // Without a VOD path the line stays empty; set times are written as time strings.
    r.m_vod_path = "\r\n";
    r.m_pub_first_time = clock.now;
    r.m_pub_last_time = clock.now + 60;
    ASSERT_TRUE(r.save_index());
    const std::string text = test::read_whole_file(index);
    EXPECT_NE(text.find("\npub_first_time=" + time_string(clock.now) + "\n"), std::string::npos);
    EXPECT_NE(text.find("\npub_last_time=" + time_string(clock.now + 60) + "\n"),
              std::string::npos);
    // A VOD path of only line-break characters gives an empty vod_url line.
    EXPECT_NE(text.find("\nvod_url=\n"), std::string::npos);

    // A directory that does not exist makes save_index return false.
    settings->system_file_path = dir.path() + "/missing/";
    EXPECT_FALSE(r.save_index());
}

// With no vodurl_host set here, the URL uses the external address and port 8000; with no VOD path
// it is empty.
TEST_F(SeedFileInfoTest, VodUrlFallsBackToTheExternalAddress) {
    settings->external_ip = [] { return htonl(0x0A000102); };
    auto r = make_record("/f", 10 * B, 1, 1, settings);
    EXPECT_EQ(r->vod_url(), "");
    r->m_vod_path = "/0/x";
    EXPECT_EQ(r->vod_url(), "http://10.0.1.2:8000/0/x");
}

// Only samples from 1 to 5119 are kept: 0 and 5120 are dropped, leaving four for the count,
// extremes and sum.
TEST(SeedFileStatTest, DownloadSpeedSamplesInRangeOnly) {
    SeedFileStat s;
    for (uint32_t kb : {0u, 5120u, 300u, 5119u, 1u, 40u})
        s.add_down_speed_sample(kb);
    EXPECT_EQ(s.m_down_speed_count, 4u);
    EXPECT_EQ(s.m_max_down_speed, 5119u);
    EXPECT_EQ(s.m_min_down_speed, 1u);
    EXPECT_EQ(s.m_sum_down_speed, 300u + 5119u + 1u + 40u);
}

// session_count counts sessions in use of both kinds (one p2p40 and one p2p50 here), while
// recent_sessions counts every start in the window, including the one that ended. The p2p40 peak
// stays at 2 after the decrement.
TEST(SeedFileStatTest, SessionPeaksAndCarryOver) {
    SeedFileStat s;
    s.inc_session_num(true, 0, 60000);
    s.inc_session_num(true, 0, 60000);
    s.inc_session_num(false, 0, 60000);
    s.dec_session_num(true);
    EXPECT_EQ(s.m_cur_p2p40_sessions, 1);
    EXPECT_EQ(s.m_max_p2p40_sessions, 2);
    EXPECT_EQ(s.session_count(), 2);
    EXPECT_EQ(s.recent_sessions(1, 60000), 3);

    s.add_uploaded_bytes(true, 1000, 60000);
    s.add_uploaded_bytes(false, 24, 60000);
    s.add_down_speed_sample(100);
    EXPECT_EQ(s.get_uploaded_since_reset(true, true), 1000u);
    EXPECT_EQ(s.get_uploaded_since_reset(true, false), 0u);
    EXPECT_EQ(s.m_total_p2p40_uploaded, 1000u);

    // carry_over copies totals, since-reset counters and speed samples into the new stat, but not
    // the live session counts.
    SeedFileStat next;
    next.carry_over(s);
    EXPECT_EQ(next.m_total_p2p40_uploaded, 1000u);
    EXPECT_EQ(next.m_total_p2p50_uploaded, 24u);
    EXPECT_EQ(next.m_p2p50_uploaded_since_reset, 24u);
    EXPECT_EQ(next.m_down_speed_count, 1u);
    EXPECT_EQ(next.session_count(), 0);  // sessions belong to the old record
}

// When the open-file limit leaves room, open_file places the descriptor at FD_SETSIZE or above,
// keeping the lower numbers for select. change_file_path keeps the reopened descriptor there too,
// and it still reads.
TEST_F(SeedFileInfoTest, OpenFilesKeepTheDescriptorsASelectSetCanHoldFree) {
    test::TempDir dir;
    const std::string path = test::make_sparse_file(dir.path() + "/a.bin", 4 * MiB);
    const std::string moved = test::make_sparse_file(dir.path() + "/b.bin", 4 * MiB);
    auto r = make_record(path, 4 * MiB, 1, 1, settings);
    // As distnode does at start-up.
    rlimit limit{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &limit));
    // The soft limit is raised to the hard one so there may be descriptors free above FD_SETSIZE.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur <= static_cast<rlim_t>(FD_SETSIZE) + 8) {
        // Without room above the set the file simply takes the lowest free number.
        ASSERT_GE(r->open_file(), 0);
        GTEST_SKIP() << "open-file limit " << limit.rlim_cur << " leaves no room above the set";
    }
    EXPECT_GE(r->open_file(), FD_SETSIZE);
    r->change_file_path(moved);
    EXPECT_GE(r->m_file_handle, FD_SETSIZE);
    char byte = 1;
    EXPECT_EQ(1, ::pread(r->m_file_handle, &byte, 1, 0));
    r->close_file();
    EXPECT_EQ(-1, r->m_file_handle);
}
