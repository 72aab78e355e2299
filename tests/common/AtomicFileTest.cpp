/*
 * Tests atomic file replacement and the sweep of leftover temporary files. write_file_atomically
 * and AtomicFileWriter put the new bytes in a temporary file beside the target and move it over
 * the target only on commit, so the target keeps its old content until then. A failed or abandoned
 * write leaves no temporary file behind. remove_abandoned_temp_files deletes names of the form
 * name.tmp.pid.number whose writing process is gone. The tests count directory entries to prove
 * that nothing extra is left.
 */
#include "common/AtomicFile.h"

#include "support/TempDir.h"
#include "support/WaitingProcess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace tarn;

namespace {

// Counts only the direct entries of the directory, not files inside subdirectories, so a leftover
// temporary file beside the target raises the count by one.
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
    // The old content is longer than the new, so any leftover tail would show if the file were
    // rewritten in place without being cut short.
    std::string target = dir.write("state.idx", "old content that is longer than the new one");
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);

    ASSERT_TRUE(write_file_atomically(target, "new\n"));
    EXPECT_EQ(test::read_whole_file(target), "new\n");
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // The permission bits set before the write, 0640, must survive the replacement.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // One entry means the target is there and no temporary file is left beside it.
    EXPECT_EQ(entries_in(dir.path()), 1u);

    std::string created = dir.path() + "/fresh.conf";
    // Empty content still creates a target that did not exist.
    ASSERT_TRUE(write_file_atomically(created, ""));
    EXPECT_TRUE(std::filesystem::exists(created));
    EXPECT_EQ(entries_in(dir.path()), 2u);
}

TEST(AtomicFile, MissingDirectoryFailsWithoutCreatingAnything) {
    test::TempDir dir;
    EXPECT_FALSE(write_file_atomically(dir.path() + "/nowhere/state.idx", "x"));
    // Zero entries shows that the missing subdirectory was not created and no temporary file was
    // left.
    EXPECT_EQ(entries_in(dir.path()), 0u);
    AtomicFileWriter writer;
    EXPECT_FALSE(writer.open(dir.path() + "/nowhere/state.idx"));
    // Once open has failed, write and commit fail as well.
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
        EXPECT_EQ(test::read_whole_file(target), "old");
        EXPECT_TRUE(std::filesystem::exists(writer.temp_path()));
        // Destroyed without commit, as when a writer gives up half-way.
    }
    // The writer was destroyed without commit, yet the old content stays and the count of 1 shows
    // its temporary file is gone.
    EXPECT_EQ(test::read_whole_file(target), "old");
    EXPECT_EQ(entries_in(dir.path()), 1u);

    AtomicFileWriter writer;
    ASSERT_TRUE(writer.open(target));
    ASSERT_TRUE(writer.write("line 1\n"));
    ASSERT_TRUE(writer.write("line 2\n"));
    ASSERT_TRUE(writer.commit());
    EXPECT_EQ(test::read_whole_file(target), "line 1\nline 2\n");
    EXPECT_EQ(entries_in(dir.path()), 1u);
    // A second commit after a successful one is refused.
    EXPECT_FALSE(writer.commit());
}

TEST(AtomicFile, CommitOverADirectoryFailsAndCleansUp) {
    test::TempDir dir;
    std::string target = dir.path() + "/occupied";
    std::filesystem::create_directories(target + "/child");
    // Moving over a non-empty directory fails; the directory and its child stay, and the single
    // entry shows the temporary file was removed.
    EXPECT_FALSE(write_file_atomically(target, "x"));
    EXPECT_TRUE(std::filesystem::is_directory(target + "/child"));
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(AtomicFile, AbandonedTemporaryFilesGoWhenTheirWriterIsGone) {
    test::TempDir dir;
    test::WaitingProcess twin;                  // a second run of this program
    test::WaitingProcess stranger("stranger");  // a pid reused by another program
    // gone_pid gives a pid with no running process; twin and stranger are live processes.
    const std::string gone = std::to_string(test::gone_pid());
    struct Case {
        std::string name;
        bool removed;
    } cases[] = {
        {"a.idx.tmp." + gone + ".0", true},
        {"b.idx.tmp." + std::to_string(stranger.pid()) + ".3", true},
        {"c.idx.tmp." + std::to_string(twin.pid()) + ".1", false},
        {"d.idx.tmp." + std::to_string(::getpid()) + ".2", false},
        {"e.idx.tmp." + gone, false},
        {"f.idx.tmp." + gone + ".1.rmvb", false},
        {"g.idx.tmp." + gone + ".x", false},
        {"h.tmp.x" + gone + ".0", false},
        {"sub/i.xcid.tmp." + gone + ".7", true},
    };
    // A name is removed only when it ends in .tmp.pid.digits and its pid is dead or belongs to
    // another program, as for a and b. Case c is kept because its writer still runs, d because it
    // is this process, e because it has no counter, f because of the extra suffix, g because the
    // counter is not a number, and h because ".tmp.x" breaks the pattern.
    for (const Case& c : cases)
        dir.write(c.name, "partial");
    // A directory whose name matches the pattern must not be removed.
    std::filesystem::create_directory(dir.path() + "/j.tmp." + gone + ".0");

    // A sweep without recursion removes a and b (2) and leaves sub/i alone.
    EXPECT_EQ(2u, remove_abandoned_temp_files(dir.path(), false));
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/sub/i.xcid.tmp." + gone + ".7"));
    // A trailing slash is accepted; the recursive sweep finds only sub/i (1).
    EXPECT_EQ(1u, remove_abandoned_temp_files(dir.path() + "/", true));
    for (const Case& c : cases)
        EXPECT_EQ(!c.removed, std::filesystem::exists(dir.path() + "/" + c.name)) << c.name;
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/j.tmp." + gone + ".0"));
    // A missing directory removes nothing and reports 0.
    EXPECT_EQ(0u, remove_abandoned_temp_files(dir.path() + "/missing", true));
}

// A directory no start-up sweep covered is cleared by the first replacement made in it.
TEST(AtomicFile, FirstReplacementInADirectoryRemovesAbandonedTemporaryFiles) {
    test::TempDir dir;
    const std::string gone = std::to_string(test::gone_pid());
    const std::string left = dir.write("status.tmp." + gone + ".4", "partial");
    // The leftover is swept even though only "status" itself was written.
    ASSERT_TRUE(write_file_atomically(dir.path() + "/status", "whole\n"));
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_EQ(test::read_whole_file(dir.path() + "/status"), "whole\n");
}

}  // namespace
