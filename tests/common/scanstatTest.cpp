/*
 * Drives one scanstat object through a scan and checks each field of the record get_scan_stat
 * returns. It covers the idle defaults of 0 and -1, and the file count and current file after
 * set_scan_stat2 and set_scan_file. It checks block progress that each new file resets to -1, and
 * a stat request that a scan under way leaves at 2. It ends with the return to every idle value
 * once stat is set to 0.
 */
#include "common/scanstat.h"

#include <gtest/gtest.h>

using namespace tarn;

TEST(scanstat, ProgressOfAScan) {
    scanstat s;
    ScanStatRecord r = s.get_scan_stat();
    EXPECT_EQ(r.stat, 0);
    EXPECT_EQ(r.scan_num, -1);

    s.set_scan_stat2(1, 12);
    s.set_scan_file(3, "/data/films/a.rmvb");
    r = s.get_scan_stat();
    EXPECT_EQ(r.scan_block_num, -1);
    EXPECT_EQ(r.scan_block_index, -1);

    // Two next_block calls after set_block_num(40) leave the record at block index 2 of 40.
    s.set_block_num(40);
    s.next_block();
    s.next_block();
    s.set_scan_stat(2);
    // A scan request while one is under way changes nothing.
    s.set_scan_stat(1);
    r = s.get_scan_stat();
    EXPECT_EQ(r.stat, 2);
    EXPECT_EQ(r.scan_num, 12);
    EXPECT_EQ(r.scan_index, 3);
    EXPECT_EQ(r.scan_file, "/data/films/a.rmvb");
    EXPECT_EQ(r.scan_block_num, 40);
    EXPECT_EQ(r.scan_block_index, 2);

    // The next file starts without block progress.
    s.set_scan_file(4, "/data/films/b.rmvb");
    r = s.get_scan_stat();
    EXPECT_EQ(r.scan_block_num, -1);
    EXPECT_EQ(r.scan_block_index, -1);

    s.set_scan_stat(0);
    r = s.get_scan_stat();
    EXPECT_EQ(r.stat, 0);
    EXPECT_EQ(r.scan_num, -1);
    EXPECT_EQ(r.scan_index, -1);
    EXPECT_EQ(r.scan_file, "");
    EXPECT_EQ(r.scan_block_num, -1);
    EXPECT_EQ(r.scan_block_index, -1);

    // From idle a request is accepted.
    s.set_scan_stat(1);
    EXPECT_EQ(s.get_scan_stat().stat, 1);
}
