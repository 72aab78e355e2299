/*
 * Checks the seed file index, a text file of key=value lines under a "## DO NOT MODIFY THIS
 * FILE!!" header. The tests cover writing it with or without the publication times, and reading it
 * back with keys in any order, unit letters and defaults. They also cover telling a missing,
 * withdrawn or sound index apart. A withdrawal is text written in the index's place that later
 * writes must not replace, and withdrawn() treats any present index without a well-formed CID and
 * GCID as withdrawn. The last two tests cover the time and size string parsers.
 */
#include "distserver/catalogue/SeedFileIndex.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/CatalogueTestSupport.h"
#include "support/TempDir.h"

using namespace tarn;

namespace {

// Forty hex digits each, the form in which the index keeps the ids.
const char kCid[] = "AB01010101010101010101010101010101010101";
const char kGcid[] = "CD02020202020202020202020202020202020202";

SeedFileIndex sample() {
    SeedFileIndex index;
    index.m_cid_hex = kCid;
    index.m_gcid_hex = kGcid;
    index.m_total_p2p40_uploaded = 123;
    // Above 2^32 - 1 (4294967295), so any 32-bit truncation would show.
    index.m_total_p2p50_uploaded = 4567890123ULL;
    index.m_down_url = "http://10.0.0.1/a.rmvb?fid=x&mid=666";
    index.m_pub_first_time = test::local_time(2009, 1, 1, 8, 30, 15);
    // A zero time is written as "0000".
    index.m_pub_last_time = 0;
    index.m_vod_url = "http://vod.example:8001/0/abc/a.rmvb";
    index.m_vod_length = 3600;
    index.m_mid = -2;
    return index;
}

}  // namespace

TEST(SeedFileIndexTest, WritesTheDocumentedLines) {
    const std::string head = std::string("## DO NOT MODIFY THIS FILE!!\n") +
                             "CID=AB01010101010101010101010101010101010101\n"
                             "GCID=CD02020202020202020202020202020202020202\n"
                             "total_p2p40_uploaded=123\n"
                             "total_p2p50_uploaded=4567890123\n"
                             "down_url=http://10.0.0.1/a.rmvb?fid=x&mid=666\n";
    const std::string tail =
        "vod_url=http://vod.example:8001/0/abc/a.rmvb\n"
        "vod_length=3600\n"
        "mid=-2\n";
    struct Case {
        SeedFileIndex::Lines lines;
        std::string text;
    } cases[] = {
        {SeedFileIndex::Lines::kAll,
         head + "pub_first_time=20090101 08:30:15\npub_last_time=0000\n" + tail},
        {SeedFileIndex::Lines::kWithoutPubTimes, head + tail},
    };
    test::TempDir dir;
    const std::string path = dir.path() + "/_data_a.rmvb.idx";
    // The same path is written twice, so the second write must replace the first completely,
    // dropping the publication-time lines.
    for (const Case& c : cases) {
        ASSERT_EQ(SeedFileIndex::Written::kDone, sample().write(path, c.lines));
        EXPECT_EQ(test::read_whole_file(path), c.text);
    }
    // text() gives the full form, with the publication times.
    EXPECT_EQ(sample().text(), cases[0].text);

    // An index that cannot be written leaves what was there.
    EXPECT_EQ(SeedFileIndex::Written::kFailed, sample().write(dir.path() + "/missing/x.idx"));

    // A withdrawal, made before there was any index or over one, is never written over.
    const std::string fresh = dir.path() + "/_data_b.rmvb.idx";
    // fresh has no index yet, while path holds the index written above, so a withdrawal is checked
    // both before and over an index.
    for (const std::string& withdrawn : {fresh, path}) {
        ASSERT_TRUE(SeedFileIndex::withdraw(withdrawn, "withdrawn"));
        // write reports kWithdrawn and leaves the withdrawal text in place.
        EXPECT_EQ(SeedFileIndex::Written::kWithdrawn, sample().write(withdrawn));
        EXPECT_EQ(test::read_whole_file(withdrawn), "withdrawn");
    }
}

TEST(SeedFileIndexTest, ReadsKeysInAnyOrderWithUnitsAndDefaults) {
    test::TempDir dir;
    // Hand-edited: other order, unit letters, blanks around '=', no publication times and no
    // GCID.
    const std::string edited = dir.write("edited.idx",
                                         "## DO NOT MODIFY THIS FILE!!\n"
                                         "mid = 77\n"
                                         "total_p2p50_uploaded=2M\n"
                                         "CID=AB01010101010101010101010101010101010101\n"
                                         "total_p2p40_uploaded=5k\n"
                                         "vod_url=\n"
                                         "vod_length=90\n");
    SeedFileIndex index;
    ASSERT_TRUE(index.read(edited));
    EXPECT_EQ(index.m_cid_hex, kCid);
    // Keys the file lacks take their empty or zero defaults.
    EXPECT_EQ(index.m_gcid_hex, "");
    // 5k is 5*1024 = 5120 and 2M is 2*1048576 = 2097152: unit letters are binary multiples, and
    // lower case is accepted.
    EXPECT_EQ(index.m_total_p2p40_uploaded, 5120u);
    EXPECT_EQ(index.m_total_p2p50_uploaded, 2097152u);
    EXPECT_EQ(index.m_pub_first_time, 0);
    EXPECT_EQ(index.m_pub_last_time, 0);
    EXPECT_EQ(index.m_vod_url, "");
    EXPECT_EQ(index.m_vod_length, 90u);
    EXPECT_EQ(index.m_mid, 77);

    // What the writer wrote comes back.
    SeedFileIndex written = sample();
    // A non-zero last time, so the round trip covers both time lines with real values.
    written.m_pub_last_time = test::local_time(2010, 2, 3, 4, 5, 6);
    ASSERT_EQ(SeedFileIndex::Written::kDone, written.write(dir.path() + "/full.idx"));
    SeedFileIndex back;
    ASSERT_TRUE(back.read(dir.path() + "/full.idx"));
    EXPECT_EQ(back.text(), written.text());

    // A file that cannot be read changes nothing.
    EXPECT_FALSE(back.read(dir.path() + "/none.idx"));
    // The failed read left the values from full.idx, so mid is still -2.
    EXPECT_EQ(back.m_mid, -2);
}

TEST(SeedFileIndexTest, FindTellsWhatTheFileIs) {
    test::TempDir dir;
    const std::string ids = std::string("CID=") + kCid + "\nGCID=" + kGcid + "\n";
    using Found = SeedFileIndex::Found;
    struct Case {
        const char* text;  // nullptr: no file
        Found found;
        int32_t mid;
    } cases[] = {
        {nullptr, Found::kNone, 99},
        {"mid=12\n", Found::kWithdrawn, 12},
        {"", Found::kWithdrawn, 0},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = std::to_string(n++) + ".idx";
        if (c.text != nullptr)
            dir.write(name, c.text);
        SeedFileIndex index;
        // 99 is a marker: a find that reads no file leaves it, and one that reads a file sets it.
        index.m_mid = 99;
        // No file gives kNone with mid still 99; "mid=12" without ids gives kWithdrawn with mid
        // 12; an empty file gives kWithdrawn with mid 0.
        EXPECT_EQ(index.find(dir.path() + "/" + name, false), c.found) << n;
        EXPECT_EQ(index.m_mid, c.mid) << n;
    }
    const std::pair<const char*, int32_t> mids[] = {
        {"mid=12\n", 12}, {"mid=-2\n", -2}, {"", 0}, {"mid=many\n", 0}};
    for (const auto& [line, mid] : mids) {
        SCOPED_TRACE(line);
        const std::string path = dir.write("i.idx", ids + "vod_url=http://h/v\n" + line);
        SeedFileIndex index;
        ASSERT_EQ(index.find(path, false), Found::kIndex);
        // "mid=many" does not parse and gives 0, the same as a missing mid.
        EXPECT_EQ(index.m_mid, mid);
        // The planning's question reads no more than it needs; the whole read takes the rest.
        EXPECT_EQ(index.m_vod_url, "");
        // Without the false argument, find reads the whole index, vod_url included.
        ASSERT_EQ(index.find(path), Found::kIndex);
        EXPECT_EQ(index.m_vod_url, "http://h/v");
    }
}

TEST(SeedFileIndexTest, WithdrawnIsAnIndexThatExistsButDoesNotParse) {
    test::TempDir dir;
    const std::string cid = std::string("CID=") + kCid + "\n";
    const std::string gcid = std::string("GCID=") + kGcid + "\n";
    struct Case {
        const char* what;
        bool present;
        std::string text;
        bool withdrawn;
    } cases[] = {
        {"no index: a new file", false, "", false},
        {"a whole index", true, sample().text(), false},
        {"only the identifiers", true, cid + gcid, false},
        {"lower-case hex", true, "CID=ab01010101010101010101010101010101010101\n" + gcid, false},
        {"a path written over it", true, "/films/a.rmvb", true},
        {"empty", true, "", true},
        {"a CID one digit short", true, std::string("CID=") + (kCid + 1) + "\n" + gcid, true},
        {"no GCID", true, cid, true},
        {"a GCID that is no hex", true, cid + "GCID=" + std::string(40, 'G') + "\n", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = std::to_string(n++) + ".idx";
        if (c.present)
            dir.write(name, c.text);
        // kCid + 1 skips the first character, leaving 39 digits; forty 'G's are not hex;
        // lower-case hex is accepted.
        EXPECT_EQ(SeedFileIndex::withdrawn(dir.path() + "/" + name), c.withdrawn) << c.what;
    }
}

TEST(SeedFileIndexTest, TimeStrings) {
    struct Case {
        const char* text;
        int64_t expected;
    } cases[] = {
        {"20090101", test::local_time(2009, 1, 1, 12, 0)},
        {"20090101 0830", test::local_time(2009, 1, 1, 8, 30)},
        {"20090101 08:30:15", test::local_time(2009, 1, 1, 8, 30, 15)},
        {"20090101 08", test::local_time(2009, 1, 1, 12, 0)},
        {"2009010", 0},
        {"0000", 0},
        {"", 0},
        {"00000101", 0},
        {"20090001", 0},
        {"2009x101", 0},
    };
    // A date alone gives noon, and "0830" or "08:30:15" set the time. A lone hour "08" is ignored
    // and noon is kept. A seven-digit date, a zero year or month, or a non-digit gives 0.
    for (const Case& c : cases)
        EXPECT_EQ(parse_time_string(c.text), c.expected) << c.text;
}

TEST(SeedFileIndexTest, SizesWithUnitLetters) {
    struct Case {
        const char* text;
        uint64_t expected;
    } cases[] = {
        {"0", 0},
        {"777", 777},
        {" 12B ", 12},
        {"5K", 5120},
        {"5k", 5120},
        {"2M", 2097152},
        {"3G", 3221225472ULL},
        {"18446744073709551615", 18446744073709551615ULL},
        {"", 0},
        {"x12", 0},
        {"12X", 12},
    };
    // "3G" is 3*1073741824 = 3221225472, and blanks around the text are skipped. The largest
    // uint64 parses whole. A leading non-digit gives 0, while an unknown trailing letter like "X"
    // leaves the number unscaled.
    for (const Case& c : cases)
        EXPECT_EQ(parse_size_with_unit(c.text), c.expected) << c.text;
}
