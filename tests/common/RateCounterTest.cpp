#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "common/AvgSpeedStat.h"
#include "common/RecentlyCounter.h"
#include "support/LogCapture.h"

using namespace tarn;

namespace {

struct Record {
    uint64_t now;
    int64_t amount;
};

struct SpeedCase {
    const char* name;
    int32_t unit;
    std::vector<Record> puts;
    uint32_t slots;
    uint64_t now;
    uint32_t expected;
};

}  // namespace

TEST(AvgSpeedStat, Cases) {
    const SpeedCase cases[] = {
        {"nothing put", 0, {}, 5, 10000, 0},
        // Elapsed (10 + 1) * 1000 - 10000 = 1000 ms: 10240 * 1000 / (1000 * 1024) = 10.
        {"one slot at the record time", 0, {{10000, 10240}}, 1, 10000, 10},
        {"minute slots", 1, {{120000, 61440}}, 1, 120000, 1},
        // The last record is two seconds old and one slot looks back one second.
        {"window passed", 0, {{10000, 10240}}, 1, 12000, 0},
        // Two empty intervals (2000) + the record's slot (1000) + two unused slots (2000).
        {"empty intervals count as time", 0, {{10000, 10240}}, 5, 12000, 2},
        // 6144 bytes over 0 + 1000 + 1000 ms.
        {"three consecutive slots", 0, {{10000, 2048}, {11000, 2048}, {12000, 2048}}, 3, 12000, 3},
        {"a slot the window no longer reaches",
         0,
         {{10000, 2048}, {11000, 2048}, {12000, 2048}},
         2,
         12000,
         4},
        // Four intervals later the first record is still inside the ring: 15360 bytes / 4 s.
        {"gap under five slots keeps history", 0, {{10000, 10240}, {14000, 5120}}, 5, 14000, 3},
        // Five intervals later everything before is forgotten: 5120 bytes / 4 s.
        {"gap of five slots forgets", 0, {{10000, 10240}, {15000, 5120}}, 5, 15000, 1},
        // A clock that went back must neither count nor wipe the current record.
        {"earlier interval ignored", 0, {{10000, 10240}, {9000, 999999}}, 1, 10000, 10},
    };
    for (const auto& c : cases) {
        AvgSpeedStat stat(c.unit);
        for (const auto& p : c.puts)
            stat.put(static_cast<uint64_t>(p.amount), p.now);
        EXPECT_EQ(stat.get_avg_speed(c.slots, c.now), c.expected) << c.name;
    }
}

TEST(RecentlyCounter, Cases) {
    struct Case {
        const char* name;
        int32_t unit;
        std::vector<Record> increases;
        uint32_t slots;
        uint64_t now;
        int32_t expected;
    };
    const Case cases[] = {
        {"nothing counted", 0, {}, 5, 10000, 0},
        {"same interval adds", 0, {{10000, 3}, {10500, 4}}, 1, 10500, 7},
        {"two slots", 0, {{10000, 3}, {11000, 4}}, 2, 11000, 7},
        // Last record one interval back: only its slot is inside two slots.
        {"previous interval", 0, {{10000, 3}, {11000, 4}}, 2, 12000, 4},
        {"two intervals back", 0, {{10000, 3}, {11000, 4}}, 2, 13000, 0},
        {"minute record six minutes old", 1, {{600000, 9}}, 5, 960000, 0},
        {"minute record four minutes old", 1, {{600000, 9}}, 5, 840000, 9},
        {"gap under five slots keeps history", 0, {{10000, 3}, {14000, 4}}, 5, 14000, 7},
        {"gap of five slots forgets", 0, {{10000, 3}, {15000, 4}}, 5, 15000, 4},
        {"earlier interval ignored", 0, {{10000, 3}, {9000, 5}}, 1, 10000, 3},
        {"negative counts still add", 0, {{10000, -2}, {11000, 5}}, 2, 11000, 3},
        {"skipped slots are zeroed", 0, {{10000, 3}, {12000, 4}}, 3, 12000, 7},
    };
    for (const auto& c : cases) {
        RecentlyCounter counter(c.unit);
        for (const auto& i : c.increases)
            counter.increase(i.now, static_cast<int32_t>(i.amount));
        EXPECT_EQ(counter.sum_recent_counter(c.slots, c.now), c.expected) << c.name;
    }
}

TEST(RecentlyCounter, ZeroTimeMeansNow) {
    RecentlyCounter counter;
    counter.increase(0, 2);
    // Two slots so that a second boundary between the calls does not matter.
    EXPECT_EQ(counter.sum_recent_counter(2, 0), 2);
    AvgSpeedStat stat;
    stat.put(1 << 20, 0);
    EXPECT_GT(stat.get_avg_speed(2, 0), 0u);
}

// Both owners share one ring; what it reports must still name the owner and its operation.
TEST(RateCounters, IrregularTimesAreLoggedUnderTheOwner) {
    {
        test::LogCapture log("AvgSpeedStat", log4cplus::WARN_LOG_LEVEL);
        AvgSpeedStat stat;
        stat.put(1, 10000);
        stat.put(1, 9000);
        EXPECT_TRUE(log.contains("put(): cur_time_index=9, last_time_index=10"));
    }
    {
        test::LogCapture log("RecentlyCounter", log4cplus::WARN_LOG_LEVEL);
        RecentlyCounter counter;
        counter.increase(10000, -2);
        counter.increase(9000, 1);
        EXPECT_TRUE(log.contains("increase(): cur_time_index=9, last_time_index=10"));
        counter.increase(11000, 1);
        EXPECT_EQ(counter.sum_recent_counter(2, 11000), -1);
        EXPECT_TRUE(log.contains("sum_recent_counter(): counter=-2 at index #0"));
    }
}
