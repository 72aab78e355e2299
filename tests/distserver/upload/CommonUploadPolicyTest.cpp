#include "distserver/upload/CommonUploadPolicy.h"

#include <gtest/gtest.h>

#include <string>

#include "common/AppClock.h"
#include "common/ConfigReader.h"
#include "distserver/catalogue/SeedFileInfo.h"
#include "distserver/upload/UploadSettings.h"
#include "support/CatalogueTestSupport.h"

using namespace tarn;

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint32_t kNow = 1700000000;  // seconds

const AppClock& clock_at_now() {
    static AppClock clock;
    clock.set_steady_seconds(kNow);
    return clock;
}

// Speed-up mode off, so that the allowance is computed step by step; everything else default.
class UploadPolicyTest : public ::testing::Test {
protected:
    CommonUploadPolicy make(const std::string& extra = "") {
        ConfigReader config;
        config.parse("distserver.upload.policy.speedup.mode.enabled=0\n" + extra);
        CommonUploadPolicy::Environment env;
        env.local_hour = [this] { return m_hour; };
        env.session_count = [this] { return m_sessions; };
        return CommonUploadPolicy(UploadSettings::from_config(config), clock_at_now(), env);
    }

    // A 4 MiB file (at most the small-file bound, so 100 %), uploaded exactly 200 times its
    // size (not under-uploaded, no file-size adjustment), a fresh peer count of level 5 and 150
    // sessions (no session adjustment): every step leaves the ratio at 1000 per mille.
    static UploadFileLoad neutral_file() {
        UploadFileLoad f;
        f.path = "/data/a.rmvb";
        f.file_size = 4 * kMiB;
        f.peer_count = 50;
        f.peer_count_time = kNow;
        f.uploaded_total = 200 * f.file_size;
        f.cur_sessions = 150;
        f.sessions_last_5min = 40;
        f.sessions_last_2min = 20;
        return f;
    }

    // Allowance for a ratio in per mille of `size`.
    static uint64_t bytes_at(uint64_t size, uint64_t ratio) {
        const uint64_t b = size * ratio / 1000;
        return b < 4096 ? 4096 : b + b / 10;
    }

    int m_hour = 12;
    int32_t m_sessions = 0;
};

}  // namespace

TEST_F(UploadPolicyTest, SpeedUpModeGivesEveryPeerOneAndAFifthOfTheFile) {
    CommonUploadPolicy policy(UploadSettings(), clock_at_now(),
                              {[] { return 22; }, [] { return 0; }});
    UploadFileLoad f = neutral_file();
    f.file_size = 1000 * kMiB + 3;
    EXPECT_EQ(policy.calc_max_upload_bytes(true, true, &f), f.file_size + f.file_size / 5);
    EXPECT_EQ(policy.calc_max_upload_bytes(false, false, static_cast<SeedFileInfo*>(nullptr)),
              4096u);
}

TEST_F(UploadPolicyTest, UnderUploadedSmallFileGetsItsWholeSizePlusAFifth) {
    CommonUploadPolicy policy = make();
    UploadFileLoad f = neutral_file();
    f.peer_count = 5;  // fresh and rare: level 1
    f.cur_sessions = 3;
    f.sessions_last_5min = 3;
    f.sessions_last_2min = 3;
    f.uploaded_total = 200 * f.file_size - 1;
    EXPECT_EQ(policy.calc_max_upload_bytes(false, false, &f), 4 * kMiB + 4 * kMiB / 5);
    // Uploaded 200 times over, the ratio is computed: 1000 * 5/4 (rare) * 7/5 (quiet), then
    // clamped to 1000.
    f.uploaded_total = 200 * f.file_size;
    EXPECT_EQ(policy.calc_max_upload_bytes(false, false, &f), bytes_at(f.file_size, 1000));
    // A busy minute ends the shortcut even for an under-uploaded file.
    f.uploaded_total = 0;
    f.sessions_last_2min = 20;
    EXPECT_EQ(policy.calc_max_upload_bytes(false, false, &f), bytes_at(f.file_size, 1000));
}

TEST_F(UploadPolicyTest, PeerResourceLevel) {
    CommonUploadPolicy policy = make();
    const uint64_t now = uint64_t{kNow} * 1000;
    struct Case {
        uint64_t size;
        int32_t count;
        uint32_t age;
        int level;
    } cases[] = {
        {kMiB, -1, 0, 5},
        // Small files: little mark 10, below-average 30, above-average 100, too much 250.
        {kMiB, 9, 0, 1},
        {kMiB, 10, 0, 3},
        {kMiB, 30, 0, 3},
        {kMiB, 31, 0, 5},
        {kMiB, 99, 0, 5},
        {kMiB, 100, 0, 7},
        {kMiB, 250, 0, 7},
        {kMiB, 251, 0, 9},
        // Above the small-file bound the marks are 40/120/400/1000, above the big-file bound
        // 80/240/800/2000.
        {5 * kMiB + 1, 39, 0, 1},
        {5 * kMiB + 1, 40, 0, 3},
        {50 * kMiB, 1001, 0, 9},
        {50 * kMiB + 1, 79, 0, 1},
        {50 * kMiB + 1, 2000, 0, 7},
        {50 * kMiB + 1, 2001, 0, 9},
        // A count 2 to 4 hours old counts three quarters: 40 becomes 30.
        {kMiB, 40, 7200, 5},
        {kMiB, 40, 3 * 3600, 3},
        // Older than 4 hours it says nothing.
        {kMiB, 0, 14400, 1},
        {kMiB, 0, 5 * 3600, 5},
        {kMiB, 1000000, 14401, 5},
    };
    for (const Case& c : cases) {
        UploadFileLoad f;
        f.file_size = c.size;
        f.peer_count = c.count;
        f.peer_count_time = kNow - c.age;
        EXPECT_EQ(policy.peer_resource_level(now, f), c.level)
            << "size " << c.size << " count " << c.count << " age " << c.age;
    }
}

TEST_F(UploadPolicyTest, UploadHistoryOfTheFile) {
    CommonUploadPolicy policy = make();
    // Per size class: the under-uploaded multiplier and the file-size adjustment multiplier.
    struct Case {
        uint64_t size;
        uint64_t under, adjust;
    } cases[] = {
        {2 * kMiB, 400, 6000},  {2 * kMiB + 1, 200, 4000}, {5 * kMiB, 200, 4000},
        {15 * kMiB, 100, 2500}, {15 * kMiB + 1, 50, 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        UploadFileLoad f;
        f.file_size = c.size;
        f.uploaded_total = c.under * c.size - 1;
        EXPECT_TRUE(policy.is_under_uploaded(f));
        f.uploaded_total = c.under * c.size;
        EXPECT_FALSE(policy.is_under_uploaded(f));

        f.uploaded_total = c.adjust * c.size;
        EXPECT_EQ(policy.adjust_by_file_size(1000, f), 1000);
        // Four times the mark halves the ratio; nine times leaves a third, truncated.
        f.uploaded_total = 4 * c.adjust * c.size;
        EXPECT_EQ(policy.adjust_by_file_size(1000, f), 500);
        f.uploaded_total = 9 * c.adjust * c.size;
        EXPECT_EQ(policy.adjust_by_file_size(1000, f), 333);
    }
    UploadFileLoad empty;
    empty.uploaded_total = 1;
    EXPECT_EQ(policy.adjust_by_file_size(700, empty), 700);
}

TEST_F(UploadPolicyTest, ManySessionsOnOneFileShrinkTheRatioByTheSquareRoot) {
    CommonUploadPolicy policy = make();
    m_sessions = 10000;
    UploadFileLoad f = neutral_file();
    EXPECT_EQ(policy.calc_max_upload_bytes(false, false, &f), bytes_at(f.file_size, 1000));
    f.cur_sessions = 500;
    // 1000 * sqrt(150 / 500) = 547.7
    EXPECT_EQ(policy.calc_max_upload_bytes(false, false, &f), bytes_at(f.file_size, 547));
    // A quiet file gets 7/5 instead, but never more than the whole file.
    f = neutral_file();
    f.cur_sessions = 5;
    f.sessions_last_5min = 10;
    f.peer_count = 101;  // level 7: 1000 * 3/4 * 7/5 = 1050, clamped
    EXPECT_EQ(policy.calc_max_upload_bytes(false, false, &f), bytes_at(f.file_size, 1000));
    f.peer_count = 251;  // level 9: 1000 / 2 * 7/5
    EXPECT_EQ(policy.calc_max_upload_bytes(false, false, &f), bytes_at(f.file_size, 700));
}

TEST_F(UploadPolicyTest, HourOfDayAndKindOfPeer) {
    UploadFileLoad f = neutral_file();
    f.cur_sessions = 500;  // ratio 547 before the hour
    struct Case {
        int hour;
        bool nat, old;
        uint64_t ratio;
    } cases[] = {
        {12, false, false, 547}, {20, false, false, 547}, {21, false, false, 437},
        {23, false, false, 437}, {0, false, false, 547},  {3, false, false, 547},
        {4, false, false, 656},  {7, false, false, 656},  {8, false, false, 547},
        {12, true, false, 437},  {12, false, true, 382},  {12, true, true, 305},
    };
    for (const Case& c : cases) {
        m_hour = c.hour;
        CommonUploadPolicy policy = make();
        EXPECT_EQ(policy.calc_max_upload_bytes(c.nat, c.old, &f), bytes_at(f.file_size, c.ratio))
            << "hour " << c.hour << " nat " << c.nat << " old " << c.old;
    }
    // The factors come from the configuration.
    CommonUploadPolicy policy = make(
        "distserver.upload.policy.nat2nonat.percent=50\n"
        "distserver.upload.policy.p2p.old2new.percent=10\n");
    EXPECT_EQ(policy.calc_max_upload_bytes(true, true, &f), bytes_at(f.file_size, 27));
}

TEST_F(UploadPolicyTest, LargeFilesStartBelowTheirMaximumPercent) {
    CommonUploadPolicy policy = make();
    // 20 MiB is four times the small-file bound: 900 / sqrt(4). Busy, so the 90 % stands; the
    // peer count is unknown (level 5) and the upload history is neutral (50 times the size).
    UploadFileLoad f = neutral_file();
    f.file_size = 20 * kMiB;
    f.peer_count = -1;
    f.uploaded_total = 50 * f.file_size;
    EXPECT_EQ(policy.calc_max_upload_bytes(false, false, &f), bytes_at(f.file_size, 450));
    // An old client starts from the p2p40 maximum, 80 %, and then takes 70 % of it.
    EXPECT_EQ(policy.calc_max_upload_bytes(false, true, &f), bytes_at(f.file_size, 400 * 70 / 100));
    // A file nobody else holds gets 100 %, and the rarity bonus: 1000 / 2 * 5/4.
    f.peer_count = 0;
    EXPECT_EQ(policy.calc_max_upload_bytes(false, false, &f), bytes_at(f.file_size, 625));
    // So does a quiet one.
    f.peer_count = -1;
    f.cur_sessions = 3;
    f.sessions_last_5min = 5;
    EXPECT_EQ(policy.calc_max_upload_bytes(false, false, &f), bytes_at(f.file_size, 700));
}

TEST_F(UploadPolicyTest, RatioAndBytesAreClamped) {
    // A NAT factor of 0 drives the ratio to 0: it is raised to 1 per mille.
    CommonUploadPolicy policy = make("distserver.upload.policy.nat2nonat.percent=0\n");
    UploadFileLoad f = neutral_file();
    f.file_size = 100 * kMiB;
    f.uploaded_total = 50 * f.file_size;
    EXPECT_EQ(policy.calc_max_upload_bytes(true, false, &f), 104857u + 10485u);
    // One per mille of a small file is below the floor of 4096 bytes.
    f = neutral_file();
    f.file_size = 1000000;
    f.uploaded_total = 400 * f.file_size;
    EXPECT_EQ(policy.calc_max_upload_bytes(true, false, &f), 4096u);
    // A file of size 0 still gets the floor.
    f.file_size = 0;
    EXPECT_EQ(policy.calc_max_upload_bytes(false, false, &f), 4096u);
}

TEST_F(UploadPolicyTest, NewConnectionsUpToTheMaximum) {
    CommonUploadPolicy policy = make("distserver.upload.policy.max.connections=10\n");
    m_sessions = 9;
    EXPECT_TRUE(policy.allow_new_connection());
    m_sessions = 10;
    EXPECT_FALSE(policy.allow_new_connection());
    m_sessions = 0;
    EXPECT_EQ(make().max_connections(), 4000);
    policy.set_session_count_source([] { return 11; });
    EXPECT_FALSE(policy.allow_new_connection());
}

TEST_F(UploadPolicyTest, ReadsTheCatalogueRecord) {
    CommonUploadPolicy policy = make();
    const uint64_t now = uint64_t{kNow} * 1000;
    SeedFileInfo file("666", "/data/b.rmvb", 4 * kMiB, nullptr, nullptr, false,
                      test::make_settings(clock_at_now()));
    file.m_peer_count = 5;
    file.m_peer_count_time = kNow - 60;
    // Two sessions four minutes ago, three now: 5 in the last five minutes, 3 in the last two.
    for (int i = 0; i < 2; ++i)
        file.m_stat.inc_session_num(i == 0, 0x0100007F, now - 240000);
    for (int i = 0; i < 3; ++i)
        file.m_stat.inc_session_num(false, 0x0100007F, now);
    file.m_stat.m_total_p2p40_uploaded = 100 * file.m_file_size;
    file.m_stat.m_total_p2p50_uploaded = 99 * file.m_file_size;

    const UploadFileLoad load = CommonUploadPolicy::load_of(file, now);
    EXPECT_EQ(load.path, "/data/b.rmvb");
    EXPECT_EQ(load.file_size, 4 * kMiB);
    EXPECT_EQ(load.peer_count, 5);
    EXPECT_EQ(load.peer_count_time, kNow - 60);
    EXPECT_EQ(load.uploaded_total, 199 * file.m_file_size);
    EXPECT_EQ(load.cur_sessions, 5);
    EXPECT_EQ(load.sessions_last_5min, 5);
    EXPECT_EQ(load.sessions_last_2min, 3);

    // Uploaded 199 times its size over both protocols: still under-uploaded.
    EXPECT_EQ(policy.calc_max_upload_bytes(false, false, &file), 4 * kMiB + 4 * kMiB / 5);
    file.m_stat.m_total_p2p50_uploaded += file.m_file_size;
    EXPECT_EQ(policy.calc_max_upload_bytes(false, false, &file), bytes_at(4 * kMiB, 1000));
}
