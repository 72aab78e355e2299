/*
 * Checks how UpdConfig reads key=value lines: comments, surrounding spaces, CRLF endings, names
 * matched without case, and overlong lines cut at a fixed length. It also checks that a failed
 * load keeps the table from the last good load.
 */
#include "updwatch/UpdConfig.h"

#include <gtest/gtest.h>

#include "support/TempDir.h"

using namespace tarn;

TEST(UpdConfig, ParsesWithShortLines) {
    test::TempDir dir;
    // 2 + 253 = 255 characters fit one line; the 256th starts a line of its own.
    const std::string fits = "fits=" + std::string(250, 'v');
    // "cut=" and 251 characters make 255, so "next=7" begins at the 256th character and is read as
    // a line of its own.
    const std::string cut = "cut=" + std::string(251, 'w') + "next=7";
    // Of the two update.server lines, the first is the one kept, with its spaces dropped.
    const std::string path = dir.write("adminsvr.conf",
                                       "# update settings\n"
                                       "  update.server = 10.0.0.5  \n"
                                       "update.server=10.0.0.6\n"
                                       "interval=30s\r\n" +
                                           fits + "\n" + cut + "\n" + "empty=\n");
    UpdConfig conf;
    ASSERT_TRUE(conf.load(path));
    EXPECT_EQ(conf.get_string("update.server", "none"), "10.0.0.5");
    EXPECT_EQ(conf.get_string("UPDATE.SERVER", "none"), "10.0.0.5");
    // The trailing "s" and "\r" do not stop get_int from reading 30.
    EXPECT_EQ(conf.get_int("interval", 0), 30);
    EXPECT_EQ(conf.get_string("fits", ""), std::string(250, 'v'));
    EXPECT_EQ(conf.get_string("cut", ""), std::string(251, 'w'));
    EXPECT_EQ(conf.get_int("next", 0), 7);
    // A key that is present with an empty value gives "", not the default.
    EXPECT_EQ(conf.get_string("empty", "d"), "");
    EXPECT_EQ(conf.get_int("missing", 3), 3);
}

TEST(UpdConfig, LoadFailuresKeepTheTable) {
    test::TempDir dir;
    UpdConfig conf;
    EXPECT_FALSE(conf.load(nullptr));
    EXPECT_FALSE(conf.load(""));
    ASSERT_TRUE(conf.load(dir.write("a.conf", "k=1\n")));
    EXPECT_FALSE(conf.load(dir.path() + "/missing.conf"));
    EXPECT_EQ(conf.get_int("k", 0), 1);
    // A name longer than the buffer is cut, so it names another (missing) file.
    EXPECT_FALSE(conf.load(dir.path() + "/" + std::string(300, 'n')));
    // The stored name is the cut one, exactly kMaxFileName characters long.
    EXPECT_EQ(conf.file_name().size(), UpdConfig::kMaxFileName);
}
