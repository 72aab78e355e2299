// What the operator sees of a scan: the progress line, the time left and the JSON record.
#include "monitorcommand/ScanProgressFormatter.h"

#include <gtest/gtest.h>

#include <string>

using namespace tarn;

namespace {

ScanStatRecord record(int32_t stat, int32_t num, int32_t index, const std::string& file,
                      int32_t block_num, int32_t block_index) {
    ScanStatRecord r;
    r.stat = stat;
    r.scan_num = num;
    r.scan_index = index;
    r.scan_file = file;
    r.scan_block_num = block_num;
    r.scan_block_index = block_index;
    return r;
}

}  // namespace

TEST(ScanProgressFormatter, ProgressLine) {
    struct Case {
        ScanStatRecord record;
        const char* line;
    } cases[] = {
        {ScanStatRecord(), "idle"},
        {record(1, -1, -1, "", -1, -1), "scan requested, counting files"},
        // Two whole files and half of the third of eight: 2.5 / 8.
        {record(2, 8, 2, "/films/a.rmvb", 80, 40),
         "[######              ]  31%  2 of 8 files  /films/a.rmvb  block 40 of 80  time left "
         "unknown"},
        // Stored identifiers read: no block progress to show.
        {record(3, 4, 3, "/films/d.rmvb", -1, -1),
         "[###############     ]  75%  3 of 4 files  /films/d.rmvb  time left unknown"},
        // A file whose blocks are all hashed counts as done.
        {record(2, 4, 1, "/films/b.rmvb", 10, 10),
         "[##########          ]  50%  2 of 4 files  /films/b.rmvb  block 10 of 10  time left "
         "unknown"},
        // The file count is known, no file has been started yet.
        {record(1, 5, -1, "", -1, -1),
         "[                    ]   0%  0 of 5 files  time left unknown"},
        {record(3, 0, -1, "", -1, -1),
         "[####################] 100%  0 of 0 files  time left unknown"},
        // Counts beyond the total are held at the total.
        {record(2, 2, 7, "/x", 3, 9),
         "[####################] 100%  2 of 2 files  /x  block 9 of 3  time left unknown"},
    };
    for (const Case& c : cases) {
        ScanProgressFormatter formatter;
        EXPECT_EQ(formatter.progress_line(c.record, 0), c.line);
    }
}

TEST(ScanProgressFormatter, TimeLeftFollowsTheCurrentScan) {
    ScanProgressFormatter f;
    // A quarter done at 0 s, half done at 10 s: the other half takes another 20 s.
    EXPECT_NE(f.progress_line(record(2, 4, 1, "/a", -1, -1), 0).find("time left unknown"),
              std::string::npos);
    EXPECT_NE(f.progress_line(record(2, 4, 2, "/b", -1, -1), 10000).find("about 20s left"),
              std::string::npos);
    // No progress since the start: no estimate rather than an endless one.
    ScanProgressFormatter still;
    still.progress_line(record(2, 4, 1, "/a", 10, 0), 0);
    EXPECT_NE(still.progress_line(record(2, 4, 1, "/a", 10, 0), 60000).find("time left unknown"),
              std::string::npos);

    // Another scan (a different file count) starts the estimate afresh, and so does one that
    // follows an idle record.
    EXPECT_NE(f.progress_line(record(2, 10, 5, "/c", -1, -1), 20000).find("time left unknown"),
              std::string::npos);
    EXPECT_NE(f.progress_line(record(2, 10, 6, "/d", -1, -1), 30000).find("about 40s left"),
              std::string::npos);
    EXPECT_EQ(f.progress_line(ScanStatRecord(), 31000), "idle");
    EXPECT_NE(f.progress_line(record(2, 10, 7, "/e", -1, -1), 32000).find("time left unknown"),
              std::string::npos);
}

TEST(ScanProgressFormatter, LongPathKeepsItsEnd) {
    ScanProgressFormatter f;
    const std::string line =
        f.progress_line(record(2, 1, 0, "/very/long/path/to/film.rmvb", -1, -1), 0, 12);
    EXPECT_NE(line.find("  ...film.rmvb  "), std::string::npos) << line;
    // Cut on a character boundary: the two-byte "é" is kept whole or dropped whole.
    const std::string accented =
        f.progress_line(record(2, 1, 0, "/films/\xC3\xA9t\xC3\xA9.rm", -1, -1), 0, 9);
    EXPECT_NE(accented.find("  ...t\xC3\xA9.rm  "), std::string::npos) << accented;
}

TEST(ScanProgressFormatter, DurationText) {
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0s"},        {59, "59s"},     {60, "1m00s"},   {125, "2m05s"},
        {3599, "59m59s"}, {3600, "1h00m"}, {3720, "1h02m"},
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(ScanProgressFormatter::duration_text(seconds), text);
}

TEST(ScanProgressFormatter, FinishedLine) {
    EXPECT_EQ(ScanProgressFormatter::finished_line(8, 65000),
              "[####################] 100%  8 of 8 files  done in 1m05s");
    // A pass that never told its file count; part of a second counts as one.
    EXPECT_EQ(ScanProgressFormatter::finished_line(-1, 1),
              "[####################] 100%  done in 1s");
}
