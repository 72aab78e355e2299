/*
 * Checks read_regular_file and open_append_file. read_regular_file reads a file into a string only
 * when it is a regular file within a byte limit: it returns 1 on success, 0 for a missing file
 * without logging, and -1 for a refused file, clearing the text and logging the path once.
 * open_append_file must not follow a link or append to a FIFO, and it creates new files with mode
 * 0640. ConfigReader::load is checked to tell a refused file from a missing one through refused().
 */
#include "common/RegularFile.h"

#include "common/ConfigReader.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

using namespace tarn;
using tarn::test::LogCapture;
using tarn::test::TempDir;

namespace {

// What may lie where a side file is expected, each made at `path`.
struct Hostile {
    const char* name;
    // Builds the object at the given path, asserting that each system call succeeds.
    std::function<void(const std::string& path)> make;
};

// A link to a device, a FIFO, a directory, and a regular file whose 2 GiB size is made with
// ftruncate, so it takes almost no disk space.
const Hostile kHostile[] = {
    {"link to /dev/zero",
     [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }},
    {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
    {"2 GiB sparse file",
     [](const std::string& p) {
         const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         ASSERT_GE(fd, 0);
         // The shift is done in off_t, so 2 << 30 = 2147483648 does not overflow a 32-bit int.
         ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);
         ::close(fd);
     }},
};

TEST(RegularFile, RefusesWhatIsNoRegularFileOfItsSizeOnceAndWithoutBlocking) {
    TempDir dir;
    int n = 0;
    for (const Hostile& h : kHostile) {
        SCOPED_TRACE(h.name);
        const std::string path = dir.path() + "/side" + std::to_string(++n) + ".conf";
        h.make(path);
        LogCapture log("RegularFile");
        std::string text = "left over";
        // A read that opened the FIFO for reading in the usual way would wait here for a writer
        // that never comes.
        EXPECT_EQ(read_regular_file(path, RegularFileLimit::kSettings, text), -1);
        EXPECT_TRUE(text.empty());
        // A second refusal of the same path must still return -1, but the log must name the path
        // only once.
        EXPECT_EQ(read_regular_file(path, RegularFileLimit::kSettings, text), -1);
        EXPECT_EQ(log.count(path), 1u) << log.all();
        // The settings reader treats it as a refused file, not as a missing one.
        ConfigReader reader;
        EXPECT_FALSE(reader.load(path));
        EXPECT_TRUE(reader.refused());
    }
}

TEST(RegularFile, ReadsARegularFileUpToItsLimitAndLeavesAMissingOneUnlogged) {
    TempDir dir;
    const std::string path = dir.write("a.md5", "0123456789");
    std::string text;
    // The limit is inclusive: 10 bytes pass with a limit of 10 and are refused with a limit of 9.
    EXPECT_EQ(read_regular_file(path, 10, text), 1);
    EXPECT_EQ(text, "0123456789");
    EXPECT_EQ(read_regular_file(path, 9, text), -1);
    // A link to a regular file is judged by what it leads to.
    const std::string link = dir.path() + "/b.md5";
    ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
    EXPECT_EQ(read_regular_file(link, 10, text), 1);
    LogCapture log("RegularFile");
    // The capture starts after the successful reads, so only the missing-file read is checked for
    // silence.
    EXPECT_EQ(read_regular_file(dir.path() + "/missing", 10, text), 0);
    ConfigReader reader;
    EXPECT_FALSE(reader.load(dir.path() + "/missing"));
    EXPECT_FALSE(reader.refused());
    EXPECT_TRUE(log.lines().empty()) << log.all();
}

TEST(RegularFile, AppendFileIsNeverOpenedThroughALinkAndIsCreatedForItsOwnerAndGroup) {
    TempDir dir;
    const std::string victim = dir.write("victim", "keep\n");
    const std::string log_path = dir.path() + "/session.log";
    ASSERT_EQ(::symlink(victim.c_str(), log_path.c_str()), 0);
    EXPECT_FALSE(open_append_file(log_path).valid());
    // Opening through the symlink must fail with ELOOP, so nothing reaches the victim file.
    EXPECT_EQ(errno, ELOOP);
    const std::string fifo = dir.path() + "/fifo.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(open_append_file(fifo).valid());

    // umask is process-wide; setting it to 0 keeps the mask from hiding any bits, so the 0640 read
    // back is the mode open_append_file itself asks for.
    const mode_t old_mask = ::umask(0);
    const std::string fresh = dir.path() + "/fresh.log";
    EXPECT_TRUE(open_append_file(fresh).valid());
    ::umask(old_mask);
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    // The victim still holds its five bytes, so nothing was appended through the link.
    EXPECT_EQ(st.st_size, 5);
}

}  // namespace
