// distnode on a small file system that runs full while it rewrites index files, publishing
// settings, status files, the catalogue lists and the session log: every file it had is left
// as it was or replaced whole, it goes on serving, and it writes again once there is room.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "distpeer/PeerDownload.h"
#include "support/DistnodeRun.h"
#include "support/DistnodeRunTest.h"
#include "support/OperatedNode.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace tarn {
namespace {

using namespace std::chrono;
using test::DistnodeRun;
using test::modify_status;
using test::SharedFile;

constexpr int kWaitMs = 30000;

// Every regular file below `dir` and what it holds.
std::map<std::string, std::string> contents(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file())
            out[fs::relative(e.path(), dir).string()] = test::read_whole_file(e.path());
    }
    return out;
}

// Fills the file system of `dir` up to the last byte.
void fill(const fs::path& dir) {
    const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const std::string chunk(65536, 'F');
    for (size_t n = chunk.size(); n > 0; n /= 2) {
        while (::write(fd, chunk.data(), n) == static_cast<ssize_t>(n)) {
        }
    }
    ::close(fd);
}

const char* const kUpdaterRound = "successfully read filelist updater result from pipe.";

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

template <typename Condition>
bool wait_until(std::chrono::seconds timeout, Condition condition) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

bool download(const SharedFile& f) {
    peer::DownloadOptions o;
    o.port = test::kRunUploadPort;
    std::memcpy(o.id, f.gcid, 20);
    o.size = f.size;
    o.packet = 65536;
    o.timeout_ms = kWaitMs;
    return peer::download(o).ok;
}

class FullDiskTest : public test::DistnodeRunTest {
protected:
    void SetUp() override {
        DistnodeRunTest::SetUp();
        if (IsSkipped())
            return;
        // A mount namespace of this thread's own, so that the small disk is seen by nobody else.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
        }
        m_disk = m_run->tree().path("disk");
        fs::create_directories(m_disk);
        if (::mount("tarn-full-disk", m_disk.c_str(), "tmpfs", 0, "size=3m") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
        }
        m_mounted = true;
        // Everything distnode writes goes to the small disk; the program stays outside it.
        for (const char* dir : {"films", "sysfile", "stat", "sessionlog", "dat", "seedfilelist"}) {
            fs::create_directories(m_disk / dir);
            fs::remove_all(m_run->tree().path(dir));
            fs::create_directory_symlink(m_disk / dir, m_run->tree().path(dir));
        }
    }
    void TearDown() override {
        if (m_run)
            m_run->stop();
        if (m_mounted)
            ::umount2(m_disk.c_str(), MNT_DETACH);
    }

    fs::path m_disk;
    bool m_mounted = false;
};

TEST_F(FullDiskTest, NothingWrittenBeforeIsLostAndServingGoesOn) {
    const SharedFile& a = m_run->share("a.bin", 300000, 1);
    const SharedFile& b = m_run->share("b.bin", 400000, 2);
    std::string why;
    ASSERT_TRUE(
        m_run->start("distserver.p2psession.log.ignore.nocid.sessions=0\n"
                     "distserver.seedfile.index.sync.interval.seconds=1\n"
                     "distserver.file.status.update.interval.seconds=1\n"
                     "distserver.p2pstat.dump.interval.seconds=1\n",
                     why))
        << why;
    ASSERT_TRUE(download(a));
    ASSERT_TRUE(modify_status(a, 1, kWaitMs));
    m_run->wait_session_lines(1, milliseconds(kWaitMs));
    // Every file the timers and the updater write exists before the disk runs full.
    ASSERT_TRUE(wait_until(seconds(30), [&] {
        const auto files = contents(m_disk);
        int found = 0;
        for (const char* prefix : {"stat/last_loaded_seedfiles", "stat/snapshot_seedfiles",
                                   "stat/upload_stat_", "stat/server_status_"}) {
            for (const auto& entry : files)
                found += entry.first.rfind(prefix, 0) == 0 && !entry.second.empty() ? 1 : 0;
        }
        return found >= 4;
    }));
    // The session log is brought close to the end of its last page, so that the next line
    // needs a page the full disk no longer has.
    {
        const std::string log = m_run->session_log();
        ASSERT_FALSE(log.empty());
        const size_t pad = (4096 - 100 - log.size() % 4096 + 4096) % 4096;
        std::ofstream(m_run->session_log_path(), std::ios::app)
            << std::string(pad > 0 ? pad - 1 : 0, '#') << "\n";
    }
    const auto before = contents(m_disk);

    fill(m_disk);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(download(i % 2 ? a : b)) << "served with a full disk, round " << i;
        EXPECT_TRUE(modify_status(b, static_cast<uint8_t>(i + 2), kWaitMs));
    }
    // Two more rounds of the updater (which rewrites every index file and the loaded-files
    // list) meet the full disk.
    const size_t rounds = occurrences(m_run->node().stdout_text(), kUpdaterRound);
    ASSERT_TRUE(wait_until(seconds(30), [&] {
        return occurrences(m_run->node().stdout_text(), kUpdaterRound) >= rounds + 2;
    }));
    ASSERT_TRUE(m_run->node().running());

    const auto during = contents(m_disk);
    for (const auto& [name, old] : before) {
        SCOPED_TRACE(name);
        const auto now = during.find(name);
        ASSERT_NE(during.end(), now) << "the file is gone";
        if (now->second == old)
            continue;
        // Changed files were replaced by a whole new version, or appended to by whole lines.
        EXPECT_FALSE(now->second.empty());
        EXPECT_EQ('\n', now->second.back());
        if (name.rfind("sessionlog/", 0) == 0) {
            EXPECT_EQ(0u, now->second.rfind(old, 0)) << "earlier lines kept";
        }
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".idx") == 0) {
            EXPECT_NE(std::string::npos, now->second.find("\nmid=")) << now->second;
        }
    }
    for (const auto& [name, text] : during) {
        EXPECT_EQ(std::string::npos, name.find(".tmp.")) << "left behind: " << name;
    }

    // Room again: the next session's line is written.
    fs::remove(m_disk / "filler");
    const std::string log_before = m_run->session_log();
    ASSERT_TRUE(download(b));
    const size_t n = std::count(log_before.begin(), log_before.end(), '\n');
    const std::string log_after = m_run->wait_session_lines(n + 1, milliseconds(kWaitMs));
    EXPECT_EQ(0u, log_after.rfind(log_before, 0));
    // Lines the logger still held from the full-disk time may come along.
    EXPECT_LE(n + 1, static_cast<size_t>(std::count(log_after.begin(), log_after.end(), '\n')));
    EXPECT_EQ('\n', log_after.back());
    EXPECT_EQ(0, m_run->stop());
}

}  // namespace
}  // namespace tarn
