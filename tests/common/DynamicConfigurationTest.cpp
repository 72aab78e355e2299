#include "common/DynamicConfiguration.h"

#include <gtest/gtest.h>

#include "support/TempDir.h"

using namespace tarn;

namespace {

constexpr const char* kActive = "distfiles.pub.active";
constexpr const char* kType = "distfiles.pub.file.type";
constexpr const char* kPriority = "distfiles.pub.priority";

// root:            active=1, type=7, priority=1
// media/           active=0, priority=5
// media/films/     (no settings file)
// media/films/old/ priority=9
// a.rmvb.conf      active=1 (equal to the caller's default)
class DynamicConfigurationTest : public ::testing::Test {
protected:
    DynamicConfigurationTest()
        : root(dir.write("conf/distfiles.conf",
                         kActive + std::string("=1\n") + kType + "=7\n" + kPriority + "=1\n")),
          media_conf(dir.write("media/distfiles.conf",
                               kActive + std::string("=0\n") + kPriority + "=5\n")),
          old_conf(dir.write("media/films/old/distfiles.conf", kPriority + std::string("=9\n"))),
          film(dir.path() + "/media/films/a.rmvb"),
          conf(root) {
        dir.write("media/films/a.rmvb.conf", kActive + std::string("=1\n"));
    }

    test::TempDir dir;
    std::string root, media_conf, old_conf, film;
    DynamicConfiguration conf;
};

}  // namespace

TEST_F(DynamicConfigurationTest, ChainFromFileToRoot) {
    EXPECT_EQ(conf.dir_conf_filename(), "distfiles.conf");
    ASSERT_TRUE(conf.add(film, true));
    // The file says 1, which is the caller's default: its directory decides.
    EXPECT_EQ(conf.get_int(film, kActive, 1), 0);
    // With another default the file's own 1 is the answer.
    EXPECT_EQ(conf.get_int(film, kActive, 5), 1);
    EXPECT_EQ(conf.get_int(film, kPriority, 0), 5);
    EXPECT_EQ(conf.get_int(film, kType, 0), 7);
    EXPECT_EQ(conf.get_string(film, kType, nullptr), "7");
    EXPECT_EQ(conf.get_int(film, "distfiles.pub.missing", 33), 33);
    // An empty path reads the root only.
    EXPECT_EQ(conf.get_int("", kPriority, 0), 1);
}

TEST_F(DynamicConfigurationTest, DirectorySettingsFileLinksToTheDirectoryAbove) {
    // Registered on its own, a directory file must find the enclosing one, not itself: a
    // self-link would loop for ever on a key it does not set.
    ASSERT_TRUE(conf.add(old_conf, true));
    EXPECT_EQ(conf.get_int(old_conf, kPriority, 0), 9);
    EXPECT_EQ(conf.get_int(old_conf, kActive, 1), 0);
    EXPECT_EQ(conf.get_int(old_conf, kType, 0), 7);

    // A film below it, registered later, reuses the same directory contexts.
    const std::string old_film = dir.path() + "/media/films/old/b.avi";
    ASSERT_TRUE(conf.add(old_film, true));
    EXPECT_EQ(conf.get_int(old_film, kPriority, 0), 9);
    EXPECT_EQ(conf.get_int(old_film, kActive, 1), 0);
    EXPECT_EQ(conf.get_int(old_film, kType, 0), 7);
}

TEST_F(DynamicConfigurationTest, WithoutParentsOnlyTheFileCounts) {
    ASSERT_TRUE(conf.add(film, false));
    EXPECT_EQ(conf.get_int(film, kActive, 5), 1);
    EXPECT_EQ(conf.get_int(film, kType, 0), 0);
}

TEST_F(DynamicConfigurationTest, PathsNormalisedAndUnknownPathsGetTheDefault) {
    ASSERT_TRUE(conf.add(film, true));
    EXPECT_FALSE(conf.add(film + ".conf", true));
    EXPECT_EQ(conf.get_int(film + ".conf", kPriority, 0), 5);
    std::string backslashed = film;
    for (auto& c : backslashed)
        c = c == '/' ? '\\' : c;
    EXPECT_EQ(conf.get_int(backslashed, kPriority, 0), 5);

    EXPECT_EQ(conf.get_int(dir.path() + "/media/never.avi", kPriority, 42), 42);
    EXPECT_EQ(conf.get_string(dir.path() + "/media/never.avi", kType, "dflt"), "dflt");
}

TEST_F(DynamicConfigurationTest, ChangesOnDiskWaitForUpdate) {
    ASSERT_TRUE(conf.add(film, true));
    dir.write("media/films/a.rmvb.conf", kPriority + std::string("=3\n"));
    EXPECT_EQ(conf.get_int(film, kPriority, 0), 5);
    conf.update(film);
    EXPECT_EQ(conf.get_int(film, kPriority, 0), 3);

    // A file registered before its settings file existed picks it up on update.
    const std::string late = dir.path() + "/media/late.avi";
    ASSERT_TRUE(conf.add(late, true));
    EXPECT_EQ(conf.get_int(late, kPriority, 0), 5);
    dir.write("media/late.avi.conf", kPriority + std::string("=8\n"));
    conf.update(late);
    EXPECT_EQ(conf.get_int(late, kPriority, 0), 8);

    // Updating an unknown path changes nothing.
    conf.update(dir.path() + "/media/never.avi");
    EXPECT_EQ(conf.get_int(dir.path() + "/media/never.avi", kPriority, 4), 4);
}

TEST(DynamicConfiguration, MissingRootGivesDefaults) {
    test::TempDir dir;
    DynamicConfiguration conf(dir.path() + "/conf/none.conf", "folder.conf");
    EXPECT_EQ(conf.dir_conf_filename(), "folder.conf");
    const std::string film = dir.write("f/a.avi.conf", "x=1\n");
    ASSERT_TRUE(conf.add(dir.path() + "/f/a.avi", true));
    EXPECT_EQ(conf.get_int(dir.path() + "/f/a.avi", "x", 0), 1);
    EXPECT_EQ(conf.get_int(dir.path() + "/f/a.avi", "y", 6), 6);
    EXPECT_EQ(conf.get_int("", "y", 6), 6);
}
