/*
 * Checks the path and file helpers. parent_dir and base_name are run over tables of inputs and
 * expected results, while file_size, file_exists, dir_exists and file_mtime are checked against
 * real files, a directory and a missing path made in a temporary directory. Backslashed paths are
 * also passed to several helpers to show that they are read as separators.
 */
#include "common/FileInfo.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <string>

using namespace tarn;

namespace {

// One table row: an input path and the result expected for it.
struct PathCase {
    const char* path;
    const char* expect;
};

TEST(FileInfo, ParentDirDropsOneTrailingSeparatorThenTheLastName) {
    // Backslashes come back as forward slashes, and a name with no separator or an empty path
    // gives the root. A doubled trailing separator loses only one slash, so /data/films// keeps
    // films.
    const PathCase cases[] = {
        {"d:\\media\\film\\", "d:/media/"},
        {"d:\\media\\film", "d:/media/"},
        {"/data/films/a.rmvb", "/data/films/"},
        {"/data/films/", "/data/"},
        {"/data/films//", "/data/films/"},
        {"/a", "/"},
        {"a.rmvb", "/"},
        {"", "/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parent_dir(c.path), c.expect) << c.path;
}

TEST(FileInfo, BaseNameTakesThePartAfterTheLastSeparator) {
    const PathCase cases[] = {
        {"/data/films/a.rmvb", "a.rmvb"},
        {"d:\\media\\a.rmvb", "a.rmvb"},
        {"a/b\\c.wmv", "c.wmv"},
        {"a.rmvb", "a.rmvb"},
        {"/data/films/", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(base_name(c.path), c.expect) << c.path;
}

TEST(FileInfo, FileAttributes) {
    test::TempDir dir;
    std::string full = dir.write("sub/full.bin", "12345");
    std::string empty = dir.write("sub/empty.bin", "");
    std::string sub = dir.path() + "/sub";
    std::string missing = dir.path() + "/missing";

    // A directory and a missing path both report size 0, like an empty file, so a 0 alone does not
    // tell them apart.
    EXPECT_EQ(file_size(full), 5u);
    EXPECT_EQ(file_size(empty), 0u);
    EXPECT_EQ(file_size(sub), 0u);
    EXPECT_EQ(file_size(missing), 0u);

    EXPECT_TRUE(file_exists(full));
    EXPECT_FALSE(file_exists(sub));
    EXPECT_FALSE(file_exists(missing));
    // The second argument asks for a non-empty (true) or an empty (false) file: the empty file
    // passes only with false, and the five-byte file only with true.
    EXPECT_TRUE(file_exists(full, true));
    EXPECT_FALSE(file_exists(full, false));
    EXPECT_TRUE(file_exists(empty, false));
    EXPECT_FALSE(file_exists(empty, true));
    EXPECT_FALSE(file_exists(missing, false));

    EXPECT_TRUE(dir_exists(sub));
    EXPECT_FALSE(dir_exists(full));
    EXPECT_FALSE(dir_exists(missing));

    // Backslashes from configuration or admin clients are separators.
    EXPECT_TRUE(file_exists(dir.path() + "\\sub\\full.bin"));
    EXPECT_EQ(file_size(dir.path() + "\\sub\\full.bin"), 5u);

    // utimes takes access time first and modification time second, and file_mtime must report the
    // second, 1600000123; a missing path gives 0.
    struct timeval times[2] = {{1600000000, 0}, {1600000123, 0}};
    ASSERT_EQ(utimes(full.c_str(), times), 0);
    EXPECT_EQ(file_mtime(full), 1600000123);
    EXPECT_EQ(file_mtime(missing), 0);
}

TEST(FileInfo, FileSizeOfDescriptor) {
    test::TempDir dir;
    std::string full = dir.write("f.bin", std::string(70000, 'x'));
    int fd = ::open(full.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // 70000 bytes is a size above 65535 read through the descriptor overload, which gives 0 for -1
    // and for a directory.
    EXPECT_EQ(file_size(fd), 70000u);
    ::close(fd);
    EXPECT_EQ(file_size(-1), 0u);
    int dfd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    EXPECT_EQ(file_size(dfd), 0u);
    ::close(dfd);
}

}  // namespace
