#include "common/AtomicFile.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace tarn;

namespace {

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t entries_in(const std::string& dir) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        (void)e;
        ++n;
    }
    return n;
}

TEST(AtomicFile, ReplacesContentKeepsModeAndLeavesNoTemporaryFile) {
    test::TempDir dir;
    std::string target = dir.write("state.idx", "old content that is longer than the new one");
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);

    ASSERT_TRUE(write_file_atomically(target, "new\n"));
    EXPECT_EQ(read_all(target), "new\n");
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(entries_in(dir.path()), 1u);

    std::string created = dir.path() + "/fresh.conf";
    ASSERT_TRUE(write_file_atomically(created, ""));
    EXPECT_TRUE(std::filesystem::exists(created));
    EXPECT_EQ(entries_in(dir.path()), 2u);
}

TEST(AtomicFile, MissingDirectoryFailsWithoutCreatingAnything) {
    test::TempDir dir;
    EXPECT_FALSE(write_file_atomically(dir.path() + "/nowhere/state.idx", "x"));
    EXPECT_EQ(entries_in(dir.path()), 0u);
    AtomicFileWriter writer;
    EXPECT_FALSE(writer.open(dir.path() + "/nowhere/state.idx"));
    EXPECT_FALSE(writer.write("x"));
    EXPECT_FALSE(writer.commit());
}

TEST(AtomicFile, TargetIsUntouchedUntilCommit) {
    test::TempDir dir;
    std::string target = dir.write("list.txt", "old");
    {
        AtomicFileWriter writer;
        ASSERT_TRUE(writer.open(target));
        ASSERT_TRUE(writer.write("half of the new"));
        EXPECT_EQ(read_all(target), "old");
        EXPECT_TRUE(std::filesystem::exists(writer.temp_path()));
        // Destroyed without commit, as when a writer gives up half-way.
    }
    EXPECT_EQ(read_all(target), "old");
    EXPECT_EQ(entries_in(dir.path()), 1u);

    AtomicFileWriter writer;
    ASSERT_TRUE(writer.open(target));
    ASSERT_TRUE(writer.write("line 1\n"));
    ASSERT_TRUE(writer.write("line 2\n"));
    ASSERT_TRUE(writer.commit());
    EXPECT_EQ(read_all(target), "line 1\nline 2\n");
    EXPECT_EQ(entries_in(dir.path()), 1u);
    EXPECT_FALSE(writer.commit());
}

TEST(AtomicFile, CommitOverADirectoryFailsAndCleansUp) {
    test::TempDir dir;
    std::string target = dir.path() + "/occupied";
    std::filesystem::create_directories(target + "/child");
    EXPECT_FALSE(write_file_atomically(target, "x"));
    EXPECT_TRUE(std::filesystem::is_directory(target + "/child"));
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

}  // namespace
