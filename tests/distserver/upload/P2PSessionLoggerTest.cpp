/*
 * Checks the session logger, both its formatting helpers and its writer thread. format_line turns
 * one P2PSessionLogRecord into one text line. part_of_day and file_name choose the dated file the
 * line goes to. For the thread, sessions are handed over with add() before start(), and
 * request_stop() followed by join() writes whatever is still queued. The expected file name is
 * rebuilt from the same wall clock the logger reads, so the tests do not depend on the real date.
 */
#include "distserver/upload/P2PSessionLogger.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/ConfigReader.h"
#include "distserver/catalogue/SeedFileList.h"
#include "distserver/upload/P2PSession.h"
#include "support/TempDir.h"
#include "support/UploadTestContext.h"

namespace tarn {
namespace {

// Builds a time_t from local calendar fields. tm_isdst = -1 lets mktime work out daylight saving,
// so the expected "20240307 09:05:02" texts match the logger's local-time output in any zone.
time_t local(int year, int mon, int day, int hour, int min, int sec) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    t.tm_isdst = -1;
    return ::mktime(&t);
}

// One record with every field set to a distinct value, so each field's place in the line can be
// told apart; the variant tests change only a few of these fields.
P2PSessionLogRecord sample_record() {
    P2PSessionLogRecord r;
    r.end_time = local(2024, 3, 7, 9, 5, 2);
    r.remote_addr = inet_addr("10.1.2.3");
    r.peer_id = "0011223344556677";
    r.protocol_version = 54;
    r.client_version = 50123;
    r.is_nated = 0;
    r.cid_hex = "00112233445566778899AABBCCDDEEFF00112233";
    r.file_size = 4000;
    r.duration_ms = 1000;
    r.bytes_uploaded = 1000;
    r.recent_up_speed = 7;
    r.last_down_speed = 12;
    r.avg_down_speed = 9;
    r.down_ratio = 25;
    r.error_code = -1;
    r.socket_errno = 104;
    return r;
}

TEST(P2PSessionLoggerTest, LineCarriesEveryFieldInItsDocumentedForm) {
    // Worked values: up=1000(25%) is 1000 of a 4000-byte file; up_speed=7-1 is recent_up_speed 7,
    // then the average 1000 bytes over 1000 ms, printed as 1; down_speed=12-9 is last then
    // average; exit=-1 carries no errno.
    EXPECT_EQ(P2PSessionLogger::format_line(sample_record()),
              "20240307 09:05:02 - ip=10.1.2.3, pid=0011223344556677, ver=54, t_ver=50123, "
              "NAT=0, CID=00112233445566778899AABBCCDDEEFF00112233, time=1000, up=1000(25%), "
              "up_speed=7-1, down_speed=12-9, down_ratio=25%, exit=-1\n");
}

TEST(P2PSessionLoggerTest, LineVariants) {
    struct Case {
        const char* what;
        uint64_t uploaded;
        uint64_t file_size;
        int32_t duration;
        int32_t exit;
        const char* fragment;
    };
    // 500 of 4000 bytes is 12.5%, printed as 12, so the percentage is truncated. A zero duration
    // gives an average of 0 instead of a division by zero. Only exit codes -2 and -3 append errno.
    const Case cases[] = {
        {"nothing uploaded: bare 0", 0, 4000, 1000, 0, ", up=0, up_speed=7-0,"},
        {"file size unknown: no percentage", 500, 0, 1000, 0, ", up=500, "},
        {"zero duration: average 0", 500, 4000, 0, 0, "up=500(12%), up_speed=7-0,"},
        {"socket failure shows errno", 1, 4000, 1000, -3, ", exit=-3, errno=104\n"},
        {"code -2 shows errno", 1, 4000, 1000, -2, ", exit=-2, errno=104\n"},
        {"other codes do not", 1, 4000, 1000, -20, ", exit=-20\n"},
    };
    // Each case starts from the full sample record, so only the four varied fields differ, and one
    // fragment match is enough to prove the variant.
    for (const Case& c : cases) {
        P2PSessionLogRecord r = sample_record();
        r.bytes_uploaded = c.uploaded;
        r.file_size = c.file_size;
        r.duration_ms = c.duration;
        r.error_code = c.exit;
        const std::string line = P2PSessionLogger::format_line(r);
        EXPECT_NE(line.find(c.fragment), std::string::npos) << c.what << ": " << line;
    }
}

TEST(P2PSessionLoggerTest, PartOfDay) {
    struct Case {
        int num;
        int hour;
        int part;
    };
    // With num parts, each part spans 24/num hours and the part is hour/(24/num)+1. For example,
    // with num=3 the parts are 8 hours long: hour 7 gives 1, hour 8 gives 2, and hour 16 gives 3.
    const Case cases[] = {
        {2, 0, 1},
        {2, 11, 1},
        {2, 12, 2},
        {2, 23, 2},
        {3, 7, 1},
        {3, 8, 2},
        {3, 16, 3},
        {24, 23, 24},
        {1, 23, 1},
        // Counts that do not divide the day, or lie outside 1..24, are one file per day.
        {5, 23, 1},
        {7, 20, 1},
        {0, 13, 1},
        {-2, 13, 1},
        {25, 23, 1},
        {48, 23, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(P2PSessionLogger::part_of_day(c.hour, c.num), c.part)
            << "num=" << c.num << " hour=" << c.hour;
    }
}

// With default settings the switch falls at noon (11:59:59 gives .1, 12:00:00 gives .2), so the
// default splits the day in two.
TEST(P2PSessionLoggerTest, FileNameByDateAndPartOfDay) {
    test::UploadTestContext up;
    up.settings.session_log_file = "/logs/p2p.log";
    P2PSessionLogger log(up.settings, up.catalogue, up.clock);
    EXPECT_EQ(log.file_name(local(2024, 3, 7, 11, 59, 59)), "/logs/p2p.log.20240307.1");
    EXPECT_EQ(log.file_name(local(2024, 3, 7, 12, 0, 0)), "/logs/p2p.log.20240307.2");

    // A count of 5 does not divide 24, so the logger stores 1 and every hour maps to file .1.
    up.settings.session_log_everyday_num = 5;
    P2PSessionLogger odd(up.settings, up.catalogue, up.clock);
    EXPECT_EQ(odd.everyday_num(), 1);
    EXPECT_EQ(odd.file_name(local(2024, 3, 7, 23, 0, 0)), "/logs/p2p.log.20240307.1");
}

TEST(P2PSessionLoggerTest, EmptyPrefixWritesNothing) {
    test::UploadTestContext up;
    up.settings.session_log_file = "";
    P2PSessionLogger log(up.settings, up.catalogue, up.clock);
    EXPECT_FALSE(log.write_file("x\n", std::time(nullptr)));
}

// Each test builds its settings from configuration text. The log prefix points into a fresh
// temporary directory, so the files written are private to the test.
class SessionLoggerThreadTest : public ::testing::Test {
protected:
    std::unique_ptr<P2PSessionLogger> make(const std::string& extra, bool ignore_nocid) {
        ConfigReader config;
        config.parse(
            "distserver.p2psession.log.file=" + m_dir.path() + "/p2p.log\n" + extra +
            "distserver.p2psession.log.ignore.nocid.sessions=" + (ignore_nocid ? "1" : "0") + "\n");
        m_up.settings = UploadSettings::from_config(config);
        return std::make_unique<P2PSessionLogger>(m_up.settings, m_up.catalogue, m_up.clock);
    }
    // Reads the file the logger would pick for the clock's current wall time.
    std::string written() const {
        const time_t now = m_up.clock.wall_now();
        return test::read_whole_file(m_dir.path() + "/p2p.log" + m_log_name_suffix(now));
    }
    // A logger with an empty prefix returns only the ".date.part" suffix from file_name, which is
    // then appended to the test's own path.
    std::string m_log_name_suffix(time_t when) const {
        UploadSettings settings;
        settings.session_log_file = "";
        return P2PSessionLogger(settings, m_up.catalogue, m_up.clock).file_name(when);
    }
    // The session has fd -1 and no file. Once add() accepts it, the logger owns it; the FullQueue
    // test shows a refused session stays with the caller.
    P2PSession* session(uint32_t addr) { return new P2PSession(-1, addr, m_up.context); }

    test::TempDir m_dir;
    test::UploadTestContext m_up;
};

// Every session queued before start() must appear exactly once, one line each, when the thread is
// stopped. These sessions have no file, so their CID prints as "?".
TEST_F(SessionLoggerThreadTest, StopWritesEverySessionStillHeld) {
    // Long waits and a large flush threshold: nothing would be written before the stop.
    auto log = make("distserver.p2psession.log.queue.empty.waitms=50\n", false);
    for (uint32_t i = 1; i <= 5; ++i) {
        auto* s = session(htonl(0x0A000000u + i));
        ASSERT_TRUE(log->add(s));
    }
    log->start();
    log->request_stop();
    log->join();
    const std::string text = written();
    for (int i = 1; i <= 5; ++i) {
        EXPECT_NE(text.find("ip=10.0.0." + std::to_string(i) + ","), std::string::npos) << text;
    }
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5);
    EXPECT_NE(text.find(", CID=?, "), std::string::npos);
}

// A wait of 0 would block the thread on an empty queue with no time limit, and a stop would
// never end it; a negative one would spin. Both take the default.
TEST_F(SessionLoggerThreadTest, NonPositiveEmptyQueueWaitTakesTheDefaultAndStopsOnAnEmptyQueue) {
    for (const char* wait : {"0", "-5"}) {
        SCOPED_TRACE(wait);
        auto log =
            make(std::string("distserver.p2psession.log.queue.empty.waitms=") + wait + "\n", false);
        // Both 0 and -5 are replaced by 200, and start, stop and join must return.
        EXPECT_EQ(200, m_up.settings.session_log_queue_wait_ms);
        log->start();
        log->request_stop();
        log->join();
    }
}

// With ignore.nocid.sessions=1, a session without a file leaves no text in the log.
TEST_F(SessionLoggerThreadTest, SessionsWithoutAFileAreSkippedWhenAsked) {
    auto log = make("", true);
    ASSERT_TRUE(log->add(session(htonl(0x0A000001u))));
    log->start();
    log->request_stop();
    log->join();
    EXPECT_EQ(written(), "");
}

TEST_F(SessionLoggerThreadTest, FullQueueRefusesAndLeavesTheSessionToTheCaller) {
    // Capacity 1: the first add fills the queue, and the second is refused without taking
    // ownership.
    auto log = make("distserver.p2psession.log.queue.capacity=1\n", false);
    auto second = std::unique_ptr<P2PSession>(session(2));
    ASSERT_TRUE(log->add(session(3)));
    EXPECT_FALSE(log->add(second.get()));  // still ours: deleted by unique_ptr
    EXPECT_EQ(log->queue_size(), 1);
}

// The duration runs on the steady clock; the line is dated by the wall clock when the session
// ended, even when the wall clock was set back meanwhile.
TEST_F(SessionLoggerThreadTest, DurationFollowsTheSteadyClockAndTheLineTheWallClock) {
    // The steady clock is set to 2 s past the session's creation (creation time in ms, times 1000
    // for µs), giving a duration of 2000 ms. The wall clock is set independently and dates the
    // line.
    auto log = make("", false);
    auto* s = session(htonl(0x0A000001u));
    m_up.clock.set_steady_us(s->get_creation_time() * 1000 + 2'000'000);
    m_up.clock.set_wall(local(2024, 3, 7, 9, 5, 2));
    ASSERT_TRUE(log->add(s));
    EXPECT_EQ(s->get_duration(), 2000);
    log->start();
    log->request_stop();
    log->join();
    EXPECT_EQ(written().rfind("20240307 09:05:02 - ip=10.0.0.1, ", 0), 0u) << written();
}

}  // namespace
}  // namespace tarn
