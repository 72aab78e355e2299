// distnode killed outright while it builds the index files of a fresh catalogue: every side
// file it leaves is whole, and the next start loads the catalogue and serves it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/DynamicConfiguration.h"
#include "distpeer/PeerDownload.h"
#include "distserver/catalogue/FileUtil.h"
#include "support/DistnodeRun.h"
#include "support/DistnodeRunTest.h"
#include "support/WaitingProcess.h"

namespace tarn {
namespace {

using namespace std::chrono;
using test::DistnodeRun;
using test::SharedFile;

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.')
                out.push_back(e->d_name);
        }
        ::closedir(d);
    }
    return out;
}

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

using CrashDuringLoadTest = test::DistnodeRunTest;

TEST_F(CrashDuringLoadTest, KilledWhileIndexingLeavesWholeSideFilesAndTheNextStartLoads) {
    std::string why;
    DistnodeRun& run = *m_run;
    constexpr int kFiles = 60;
    const SharedFile& probe = run.share("probe.bin", 1500000, 7);
    for (int i = 0; i < kFiles; ++i) {
        run.tree().write("films/f" + std::to_string(i) + ".bin",
                         test::patterned_content(2000000 + i, i + 100));
    }
    const std::string sysfile = run.tree().path("sysfile");
    // Started without waiting: the catalogue is being built while the test watches.
    ASSERT_TRUE(run.launch(""));
    const auto until = steady_clock::now() + seconds(60);
    size_t indexed = 0;
    while (indexed < 10 && steady_clock::now() < until && run.node().running()) {
        indexed = 0;
        for (const std::string& name : names_in(sysfile))
            indexed += ends_with(name, ".idx") ? 1 : 0;
        std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_GE(indexed, 10u);
    ASSERT_TRUE(run.node().signal(SIGKILL));
    ASSERT_TRUE(run.node().wait_exit(seconds(30)));
    EXPECT_EQ(std::string::npos, run.node().stdout_text().find("is running."))
        << "the load was still going on when the kill came";

    size_t whole = 0;
    for (const std::string& name : names_in(sysfile)) {
        SCOPED_TRACE(name);
        const std::string path = sysfile + "/" + name;
        if (ends_with(name, ".idx")) {
            const std::string text = run.tree().read("sysfile/" + name);
            EXPECT_EQ(0u, text.rfind("## DO NOT MODIFY THIS FILE!!\nCID=", 0));
            EXPECT_NE(std::string::npos, text.find("\nmid=")) << text;
            EXPECT_TRUE(ends_with(text, "\n"));
            ++whole;
        } else if (ends_with(name, ".xcid")) {
            EXPECT_GT(FileUtil::verify_xcid_file(path), 0);
        } else {
            // A replacement the kill interrupted: never the side file itself.
            EXPECT_NE(std::string::npos, name.find(".tmp.")) << "unexpected file";
        }
    }
    EXPECT_GE(whole, 10u);

    ASSERT_TRUE(run.start("", why)) << why;
    for (const std::string& name : names_in(sysfile))
        EXPECT_EQ(std::string::npos, name.find(".tmp.")) << "left by the kill: " << name;
    EXPECT_TRUE(run.node().wait_for_output(
        "total loaded " + std::to_string(kFiles + 1) + " seedfiles", seconds(5)));
    peer::DownloadOptions o;
    o.port = test::kRunUploadPort;
    std::memcpy(o.id, probe.gcid, 20);
    o.size = probe.size;
    o.timeout_ms = 30000;
    EXPECT_TRUE(peer::download(o).ok);
    EXPECT_EQ(0, run.stop());
}

// Replacements a kill cut short, where distnode keeps its files and beside the films: the start
// removes those whose writer is gone before it loads the catalogue; a temporary file of a writer
// that still runs is kept.
TEST_F(CrashDuringLoadTest, StartRemovesTemporaryFilesOfKilledReplacements) {
    std::string why;
    DistnodeRun& run = *m_run;
    const SharedFile& film = run.share("old/film.bin", 300000, 3);
    const std::string tmp = ".tmp." + std::to_string(test::gone_pid()) + ".0";
    const std::vector<std::string> abandoned = {
        FileUtil::side_file_path("sysfile/", film.path, ".idx") + tmp,
        "dat/seedfiles.dat" + tmp,
        "stat/last_loaded_seedfiles" + tmp,
        DynamicConfiguration::normalize("films/old/film.bin") + tmp,
    };
    for (const std::string& name : abandoned)
        run.tree().write(name, "partial");
    const std::string film_like = "films/" + tmp.substr(1) + ".bin";
    run.tree().write(film_like, "not a temporary file's name");
    // A child named like the server stands for a second server still writing.
    const test::WaitingProcess twin("distnode");
    const std::string live = "sysfile/x.idx.tmp." + std::to_string(twin.pid()) + ".0";
    run.tree().write(live, "in progress");

    ASSERT_TRUE(run.start("", why)) << why;
    const auto exists = [&](const std::string& name) {
        return std::filesystem::exists(run.tree().path(name));
    };
    for (const std::string& name : abandoned)
        EXPECT_FALSE(exists(name)) << name;
    EXPECT_TRUE(exists(film_like));
    EXPECT_TRUE(exists(live)) << "a live writer's file was removed";

    peer::DownloadOptions o;
    o.port = test::kRunUploadPort;
    std::memcpy(o.id, film.gcid, 20);
    o.size = film.size;
    o.timeout_ms = 30000;
    EXPECT_TRUE(peer::download(o).ok);
    EXPECT_EQ(0, run.stop());
}

}  // namespace
}  // namespace tarn
