/*
 * Tests ConfigReader, which parses key=value lines into a table with case-insensitive lookup, and
 * ConfigWriter, which loads such a table, changes it and saves it. The reader test traces each
 * parsing rule through get_string and get_int. The load test shows that a failed load keeps the
 * old table and a successful one replaces it. The writer test saves, reloads and checks the exact
 * file text.
 */
#include "common/ConfigReader.h"
#include "common/ConfigWriter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/TempDir.h"

using namespace tarn;

TEST(ConfigReader, ParsingRules) {
    ConfigReader r;
    // Spaces around key and value are trimmed but a tab is kept in the key. Only the first '='
    // splits. A line starting with '#' is dropped, but one with a leading space becomes the key "#
    // y". A line with no '=' is ignored.
    r.parse("  port =  8000  \n"
            "tab\t=1\n"
            "a=b=c\n"
            "dup=1\n"
            "dup=2\n"
            "DUP=3\n"
            "x=\n"
            "# comment=1\n"
            " # y=1\n"
            "no equals sign\n"
            "num=30s\n"
            "neg=-12\n"
            "big=99999999999\n"
            "small=-99999999999\n"
            "word=abc\n"
            "crlf=5\r\n"
            "last=end");
    EXPECT_EQ(r.get_string("port", "d"), "8000");
    EXPECT_EQ(r.get_int("PORT", 1), 8000);
    EXPECT_EQ(r.get_int("tab", 7), 7);
    EXPECT_EQ(r.get_int("tab\t", 7), 1);
    EXPECT_EQ(r.get_string("a", ""), "b=c");
    EXPECT_EQ(r.get_string("x", "def"), "");
    EXPECT_EQ(r.get_int("x", 9), 0);
    EXPECT_EQ(r.get_string("# comment", "none"), "none");
    EXPECT_EQ(r.get_string("# y", "none"), "1");
    // get_int reads the leading digits ("30s" gives 30), clamps to the 32-bit range, and gives 0,
    // not the default, for a value that is empty or not a number.
    EXPECT_EQ(r.get_int("num", 0), 30);
    EXPECT_EQ(r.get_int("neg", 0), -12);
    EXPECT_EQ(r.get_int("big", 0), 2147483647);
    EXPECT_EQ(r.get_int("small", 0), -2147483647 - 1);
    EXPECT_EQ(r.get_int("word", 5), 0);
    // The carriage return before the newline is dropped, and a last line without a newline is
    // still read.
    EXPECT_EQ(r.get_int("crlf", 0), 5);
    EXPECT_EQ(r.get_string("last", ""), "end");
    // A null default comes back as an empty string.
    EXPECT_EQ(r.get_string("missing", nullptr), "");
    // First occurrence wins; a key differing in case is a separate entry.
    int dup_entries = 0;
    for (const auto& e : r.entries()) {
        if (e.first == "dup") {
            EXPECT_EQ(e.second, "1");
        }
        if (compare_nocase(e.first, "dup") == 0) ++dup_entries;
    }
    EXPECT_EQ(dup_entries, 2);
    // The table stays sorted case-insensitively.
    for (size_t i = 1; i < r.entries().size(); ++i)
        EXPECT_LE(compare_nocase(r.entries()[i - 1].first, r.entries()[i].first), 0);
}

TEST(ConfigReader, LoadFailuresKeepTable) {
    test::TempDir dir;
    std::string path = dir.path() + "/a.conf";
    std::ofstream(path) << "k=1\n";
    ConfigReader r;
    // Loading with a null name fails when no earlier load has supplied a name.
    EXPECT_FALSE(r.load(nullptr));  // no name yet
    ASSERT_TRUE(r.load(path.c_str()));
    EXPECT_EQ(r.get_int("k", 0), 1);
    // The failed load of a missing file keeps k from the earlier load.
    EXPECT_FALSE(r.load((dir.path() + "/missing.conf").c_str()));
    EXPECT_EQ(r.get_int("k", 0), 1);
    std::string other = dir.path() + "/b.conf";
    std::ofstream(other) << "j=2\n";
    ASSERT_TRUE(r.load(other.c_str()));
    // A successful load replaces the whole table, so k is gone.
    EXPECT_EQ(r.get_int("k", -1), -1);
    EXPECT_EQ(r.get_int("j", 0), 2);
}

TEST(ConfigWriter, SaveAndReload) {
    test::TempDir dir;
    std::string path = dir.path() + "/w.conf";
    {
        ConfigWriter w(path);  // missing file: empty table
        EXPECT_TRUE(w.entries().empty());
        w.set_int("b.key", 42);
        w.set_string("A.key", "hello world");
        w.set_string("b.key", "43");
        // A null key is ignored, so only two entries are saved.
        w.set_string(nullptr, "x");
        ASSERT_TRUE(w.save());
    }
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    // A header line comes first, then the entries sorted without regard to case; the later value
    // 43 replaced 42.
    EXPECT_EQ(ss.str(), "## DO NOT MODIFY!!\nA.key=hello world\nb.key=43\n");
    ConfigReader r;
    ASSERT_TRUE(r.load(path.c_str()));
    ASSERT_EQ(r.entries().size(), 2u);
    EXPECT_EQ(r.get_int("B.KEY", 0), 43);

    ConfigWriter bad(dir.path() + "/no/such/dir/x.conf");
    // Saving into a directory that does not exist fails.
    EXPECT_FALSE(bad.save());
}

TEST(ConfigReader, LongLinesSplit) {
    std::string line(1100, 'v');
    line.replace(0, 2, "k=");
    ConfigReader r;
    r.parse(line + "\n");
    // The line holds 1100 characters, but the value stops at 1021, so only 1023 characters of it,
    // including "k=", form the entry.
    EXPECT_EQ(r.get_string("k", "").size(), 1021u);
}
