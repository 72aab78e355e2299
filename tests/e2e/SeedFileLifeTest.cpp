// A seed file's life where the operator's acts meet the server's passes, restarts and kills, seen
// from outside: what the admin port lists and answers, what a peer is served, and where the
// bytes end on disk.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "admincommand/AdminCmdQueryFileList.h"
#include "admincommand/AdminCmdQueryListResp.h"
#include "admincommand/AdminCommandIo.h"
#include "common/FileInfo.h"
#include "common/Text.h"
#include "distctl/Distctl.h"
#include "distpeer/PeerDownload.h"
#include "distserver/catalogue/MvFileThread.h"
#include "monitorcommand/MonitorClient.h"
#include "support/DistnodeRun.h"
#include "support/OperatedNode.h"
#include "support/RuntimeTree.h"
#include "support/TempDir.h"

namespace tarn {
namespace {

using namespace std::chrono;
using test::count_of;
using test::DistnodeRun;
using test::listed;
using test::outcome;
using test::SharedFile;

// Exercises a running distnode through the OperatedNodeTest fixture, putting seed files through
// replacement, publishing with distctl, and moves left half done by a kill, then checking each one
// three ways: its status in the admin listing (listed), whether a peer download is served or
// refused (outcome), and which files exist on disk. The helpers make patterned files whose
// identifiers come from identify(), publish them, list the regular files under a directory, and
// make a scratch directory under /dev/shm so that moves cross file systems. Checks are repeated at
// fixed points: before any pass, after pass(), and after a start or restart. Every polling loop
// gives up after kDeadline.
const auto kDeadline = seconds(30);

// The temporary stream is closed, and so flushed, at the end of the statement, so the bytes are on
// disk before the caller stats, identifies or publishes the file.
void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// `distctl publish` of the file with its identifiers: the exit code and what it printed.
int publish(const SharedFile& f, std::string& said) {
    // Both identifiers are passed as 40 hex characters of their 20 bytes, and the size in decimal;
    // the cases below expect the exit code 0 or 63.
    return test::distctl_run({"publish", f.path, "--cid", hex_encode(f.cid, 20), "--gcid",
                              hex_encode(f.gcid, 20), "--size", std::to_string(f.size)},
                             said);
}

// The same size and seed give the same bytes and so the same identifiers, which the publish test
// relies on. EXPECT rather than ASSERT is used here because ASSERT_* can only be used in functions
// that return void.
SharedFile made(const std::string& path, size_t size, uint32_t seed) {
    SharedFile f;
    f.content = test::patterned_content(size, seed);
    f.size = size;
    f.path = path;
    write_file(path, f.content);
    EXPECT_TRUE(f.identify()) << path;
    return f;
}

// Every regular file below `dir`.
std::vector<std::string> files_below(const std::string& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    // With the error_code overload, a missing or unreadable directory gives an empty or shorter
    // list instead of throwing, and the walk stops at the first error.
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file())
            found.push_back(it->path().string());
    }
    return found;
}

// A directory on another file system than the runtime tree.
class ShmDir {
public:
    ShmDir() {
        // mkdtemp replaces the XXXXXX in place; if it fails, m_path stays empty, which the tests
        // check through path().empty().
        char name[] = "/dev/shm/tarn-life-XXXXXX";
        if (::mkdtemp(name) != nullptr)
            m_path = name;
    }
    ~ShmDir() {
        // The error_code overload means removal problems are swallowed, so the destructor never
        // throws.
        std::error_code ec;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ec);
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

using SeedFileLifeTest = test::OperatedNodeTest;

TEST_F(SeedFileLifeTest, ReplacedFileIsNeverServedUnderTheOldIdentifiers) {
    // One file per way of putting other bytes of the same size under the same name.
    enum class Way { remade, overwritten, remade_with_old_time };
    // before first points at a file owned by m_run through share(), and after the server stops it
    // points into second; after is the replacement made by replace.
    struct Case {
        const char* name;
        Way way;
        const SharedFile* before;
        SharedFile after;
    };
    std::vector<Case> cases = {
        {"deleted and made anew", Way::remade, nullptr, {}},
        {"overwritten in place", Way::overwritten, nullptr, {}},
        {"made anew with the old file's times (cp -p)", Way::remade_with_old_time, nullptr, {}}};
    // The originals get seeds 10, 11 and 12, and the replacements continue from 13 upward, so no
    // two contents are equal.
    uint32_t seed = 10;
    for (Case& c : cases) {
        c.before = &m_run->share("f" + std::to_string(seed) + ".rmvb", 300000, seed);
        ++seed;
    }
    // Overwriting keeps the inode and writes the same number of bytes at offset 0; the other two
    // ways unlink the file and make a new one. remade_with_old_time then restores the access and
    // modification times stat saw, so only the content and inode differ. The gcid assertion makes
    // sure the new bytes really give other identifiers.
    auto replace = [&](Case& c, uint32_t with) {
        const std::string& path = c.before->path;
        struct stat old {};
        ASSERT_EQ(0, ::stat(path.c_str(), &old));
        const std::string bytes = test::patterned_content(c.before->size, with);
        if (c.way == Way::overwritten) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
                      ::pwrite(fd, bytes.data(), bytes.size(), 0));
            ::close(fd);
        } else {
            ASSERT_EQ(0, ::unlink(path.c_str()));
            write_file(path, bytes);
        }
        if (c.way == Way::remade_with_old_time) {
            const timespec times[2] = {old.st_atim, old.st_mtim};
            ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
        }
        c.after = SharedFile();
        c.after.path = path;
        c.after.content = bytes;
        ASSERT_TRUE(c.after.identify());
        ASSERT_NE(0, std::memcmp(c.after.gcid, c.before->gcid, 20));
    };
    // The old identifiers must be refused in both forms outcome takes; until a pass has run
    // (old_known), nothing else is checked, and afterwards the old file is unknown and the new one
    // is a seed that is served.
    auto check = [&](const char* when, bool old_known) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + when);
            EXPECT_EQ("refused", outcome(*m_run, *c.before));
            EXPECT_EQ("refused", outcome(*m_run, *c.before, true));
            if (old_known)
                continue;
            EXPECT_EQ(AdminQueryListItem::kUnknown, listed(*c.before).status);
            EXPECT_EQ(AdminQueryListItem::kSeed, listed(c.after).status);
            EXPECT_EQ("served", outcome(*m_run, c.after));
            EXPECT_EQ("served", outcome(*m_run, c.after, true));
        }
    };

    start(kQuietUpdater);
    // Each original is served once first, so the replacements below happen while the server
    // already holds them open.
    for (const Case& c : cases)
        ASSERT_EQ("served", outcome(*m_run, *c.before)) << c.name;
    // Replaced while served: the open file is looked at again before the next request.
    for (Case& c : cases)
        replace(c, seed++);
    check("while served, before any pass", true);
    pass();
    check("after the next pass", false);

    // Replaced while the server is down: the start identifies them anew.
    ASSERT_EQ(0, m_run->stop());
    // Copies of the replacements stand in as the next before; second is not resized after the
    // pointers are taken, so they stay valid.
    std::vector<SharedFile> second;
    for (const Case& c : cases)
        second.push_back(c.after);
    for (size_t i = 0; i < cases.size(); ++i)
        cases[i].before = &second[i];
    for (Case& c : cases)
        replace(c, seed++);
    start(kQuietUpdater);
    check("after a restart", false);
}

TEST_F(SeedFileLifeTest, PublishEndsServedInOnePlaceOrIsRefusedUpFront) {
    ShmDir shm;
    ASSERT_FALSE(shm.path().empty());
    const std::string films = m_run->tree().path("films/");
    const std::string pub = m_run->tree().path("pub/");
    const std::string repeat = m_run->tree().path("repeat/");
    // Collected files go into divided sub-directories that no seed directory setting enters.
    const std::string config = std::string(kQuietUpdater) +
                               "distserver.load.only.media.file=1\n"
                               "distserver.seedfile.dir.load.recursive=0\n"
                               "distserver.seedfile.dir.list=" +
                               films + ";" + shm.path() + "/\n" +
                               "distserver.seedfile.collect.pub.dir.list=" + pub + "\n" +
                               "distserver.usedividedir.flag=1\n"
                               "distserver.speed.filedir.num=7\n"
                               "distserver.repeat.file.dir=" +
                               repeat + "\n" +
                               "distserver.clean.files.enabled=1\n"
                               "distserver.clean.files.size.threshold.mb=0\n"
                               "distserver.clean.files.ttl.min.hours=1\n";
    // The files to publish wait where no pass looks (sub-directories are not scanned).
    std::filesystem::create_directories(shm.path() + "/incoming");
    std::filesystem::create_directories(films + "incoming");
    std::filesystem::create_directories(pub);
    // A film cleaning takes out of service at the first pass.
    const SharedFile held = made(films + "held.rmvb", 300000, 40);
    // The times are set far in the past, beyond the one-hour minimum age set in config; with a
    // size threshold of 0, cleaning may take the film at the first pass.
    const timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(0, ::utimes(held.path.c_str(), old));
    m_run->tree().write("dat/del_cidinfo.dat", hex_encode(held.cid, 20) + "-300000\n");

    // With speed.filedir.num=7, the sub-directory is size % 7; for example, 310000 % 7 = 5 gives
    // divide_part_5/, and 320000 % 7 = 2 gives divide_part_2/.
    auto divided = [&](size_t size, const std::string& name) {
        return pub + "divide_part_" + std::to_string(size % 7) + "/" + name;
    };
    struct Case {
        const char* name;
        SharedFile file;
        int exit;            // distctl's exit code (63: the server answered -1)
        std::string said;    // in what distctl printed
        std::string served;  // where the bytes are served from; empty: not served
        bool source_stays;
    };
    std::vector<Case> cases;
    cases.push_back({"a film from another file system",
                     made(shm.path() + "/incoming/new.rmvb", 310000, 41), 0, "handed",
                     divided(310000, "new.rmvb"), false});
    cases.push_back(
        {"a film from the same file system", made(films + "incoming/same.rmvb", 320000, 42), 0,
         "moved to: " + divided(320000, "same.rmvb"), divided(320000, "same.rmvb"), false});
    // This is the same size and seed as held, so the bytes and identifiers are identical;
    // publishing it brings back the film cleaning took, served from held's own path.
    const SharedFile again = made(shm.path() + "/incoming/again.rmvb", 300000, 40);
    cases.push_back({"the film cleaning took out of service, from another file system", again, 0,
                     "handed", held.path, true});
    // 200000 is below 262144, so the refusal message names that limit; notes.bin fails on its
    // name, so the message names .rmvb.
    cases.push_back({"a film under 256 KiB", made(shm.path() + "/incoming/small.rmvb", 200000, 43),
                     63, "262144", "", true});
    cases.push_back({"a file without a media file name",
                     made(shm.path() + "/incoming/notes.bin", 330000, 44), 63, ".rmvb", "", true});

    // After the first pass, held is still listed as a seed but is refused to peers.
    start(config);
    pass();
    ASSERT_EQ("refused", outcome(*m_run, held)) << "cleaning took it out of service";
    ASSERT_EQ(AdminQueryListItem::kSeed, listed(held).status);

    for (const Case& c : cases) {
        std::string said;
        EXPECT_EQ(c.exit, publish(c.file, said)) << c.name << ": " << said;
        EXPECT_NE(std::string::npos, said.find(c.said)) << c.name << ": " << said;
    }
    // For a served case, the listed address must contain "/" followed by the served file's base
    // name and "?", and the bytes at that path must equal the source's content. Whether the source
    // still exists is checked for every case.
    auto check = [&](const char* when) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + when);
            const AdminQueryListItem item = listed(c.file);
            if (c.served.empty()) {
                EXPECT_EQ(AdminQueryListItem::kUnknown, item.status);
                EXPECT_EQ("refused", outcome(*m_run, c.file));
            } else {
                EXPECT_EQ(AdminQueryListItem::kSeed, item.status);
                EXPECT_NE(std::string::npos, item.address.find("/" + base_name(c.served) + "?"))
                    << item.address;
                EXPECT_TRUE(c.file.content == test::read_whole_file(c.served));
                EXPECT_EQ("served", outcome(*m_run, c.file));
            }
            EXPECT_EQ(c.source_stays, ::access(c.file.path.c_str(), F_OK) == 0);
        }
    };
    // A move to another file system ends on the mover's thread.
    const auto until = steady_clock::now() + kDeadline;
    // The move of case 0 is done once its target exists and its source is gone; the loop polls
    // every 50 ms until kDeadline.
    while (::access(cases[0].served.c_str(), F_OK) != 0 ||
           ::access(cases[0].file.path.c_str(), F_OK) == 0) {
        ASSERT_LT(steady_clock::now(), until);
        std::this_thread::sleep_for(milliseconds(50));
    }
    check("once answered");
    pass();
    check("after the next pass");
    // Nothing was set aside in the repeat directory, and held's cid was not written to
    // del_file.dat.
    EXPECT_TRUE(files_below(repeat).empty());
    EXPECT_EQ(std::string::npos,
              m_run->tree().read("dat/del_file.dat").find(hex_encode(held.cid, 20)));
    restart(config);
    check("after a restart");
    pass();
    check("after a pass after the restart");
    // Only the two films that were moved end up under pub; the refused files were never copied,
    // and again is served from held's path.
    EXPECT_EQ(2u, files_below(pub).size());
}

TEST_F(SeedFileLifeTest, AnsweredMoveAcrossFileSystemsSurvivesAKill) {
    ShmDir shm;
    ASSERT_FALSE(shm.path().empty());
    const std::string pub = m_run->tree().path("pub/");
    const std::string config = std::string(kQuietUpdater) +
                               "distserver.seedfile.dir.list=" + m_run->tree().path("films/") +
                               ";" + shm.path() + "/\n" +
                               "distserver.seedfile.collect.pub.dir.list=" + pub + "\n" +
                               "distserver.seedfile.dir.load.recursive=0\n";
    std::filesystem::create_directories(shm.path() + "/incoming");
    std::filesystem::create_directories(pub);
    const std::string journal =
        m_run->tree().path(std::string("dat/") + MvFileThread::kJournalName);
    struct Case {
        const char* name;
        SharedFile file;
        std::string target;
    };
    // Large enough that the copy is still going on when the kill comes, mostly.
    Case killed{"killed right after the answer",
                made(shm.path() + "/incoming/killed.rmvb", 48 << 20, 50), pub + "killed.rmvb"};
    // What a kill leaves: the journal names the move, the source is where it was.
    Case left{"left in the journal by an earlier run",
              made(shm.path() + "/incoming/left.rmvb", 400000, 51), pub + "left.rmvb"};
    // The journal line is written before the start: cid, gcid, size, source path and target path,
    // separated by tabs, so the start finds a move already named.
    m_run->tree().write(std::string("dat/") + MvFileThread::kJournalName,
                        hex_encode(left.file.cid, 20) + "\t" + hex_encode(left.file.gcid, 20) +
                            "\t400000\t" + left.file.path + "\t" + left.target + "\n");
    // This waits for the source to vanish, then requires the target to hold the same bytes, be
    // listed as a seed and be served.
    auto moved = [&](const Case& c) {
        SCOPED_TRACE(c.name);
        const auto until = steady_clock::now() + kDeadline;
        while (::access(c.file.path.c_str(), F_OK) == 0) {
            ASSERT_LT(steady_clock::now(), until) << "the source stays";
            std::this_thread::sleep_for(milliseconds(50));
        }
        EXPECT_TRUE(c.file.content == test::read_whole_file(c.target));
        EXPECT_EQ(AdminQueryListItem::kSeed, listed(c.file).status);
        EXPECT_EQ("served", outcome(*m_run, c.file));
    };

    start(config);
    moved(left);
    std::string said;
    ASSERT_EQ(0, publish(killed.file, said)) << said;
    // On disk before the answer: the move is named there, or already made.
    const bool journaled =
        test::read_whole_file(journal).find(killed.file.path) != std::string::npos;
    EXPECT_TRUE(journaled || ::access(killed.target.c_str(), F_OK) == 0);
    restart(config, SIGKILL);
    // Only when the kill landed with the move journaled and the source still in place must the
    // restarted node log that it takes the move up again.
    if (journaled && ::access(killed.file.path.c_str(), F_OK) == 0) {
        EXPECT_NE(std::string::npos, m_run->node().stdout_text().find("is taken up again"));
    }
    moved(killed);
    moved(left);
    pass();
    moved(killed);
    // Only the two targets are left under pub, and an empty journal shows that both moves were
    // completed and cleared.
    EXPECT_EQ(2u, files_below(pub).size()) << "no copy cut short is left";
    EXPECT_EQ("", test::read_whole_file(journal));
}

}  // namespace
}  // namespace tarn
