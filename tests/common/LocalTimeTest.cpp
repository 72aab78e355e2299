/*
 * Checks the time helpers under a pinned UTC zone: time_string gives YYYYMMDD HH:MM:SS,
 * date_string and clock_string give its two halves without separators, and now_ms must lie between
 * two time() readings.
 */
#include "common/LocalTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <string>

using namespace tarn;

namespace {

// Local time formats pinned under UTC; the previous zone is restored afterwards.
class UtcTime : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // Whether TZ was set is kept apart from its value, so TearDown can unset a variable that
        // was absent instead of setting it to an empty one.
        m_had_tz = tz != nullptr;
        if (m_had_tz)
            m_tz = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (m_had_tz) {
            setenv("TZ", m_tz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool m_had_tz = false;
    std::string m_tz;
};

TEST_F(UtcTime, TimeDateAndClockStrings) {
    const time_t t = 1700000000;  // 2023-11-14 22:13:20 UTC
    EXPECT_EQ(time_string(t), "20231114 22:13:20");
    EXPECT_EQ(date_string(t), "20231114");
    EXPECT_EQ(clock_string(t), "221320");
    // 86400 * 31 seconds reaches 1 February 1970, and the extra 3661 s adds 01:01:01.
    EXPECT_EQ(time_string(86400 * 31 + 3661), "19700201 01:01:01");
    EXPECT_EQ(time_string(0).size(), 17u);
    EXPECT_EQ(today_string().size(), 8u);
}

TEST(LocalTime, NowMsHasWholeSecondGranularity) {
    uint64_t before = static_cast<uint64_t>(std::time(nullptr)) * 1000;
    uint64_t now = now_ms();
    uint64_t after = static_cast<uint64_t>(std::time(nullptr)) * 1000;
    // A value that is a multiple of 1000 shows milliseconds come from whole seconds.
    EXPECT_EQ(now % 1000, 0u);
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

}  // namespace
