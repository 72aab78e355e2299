// distnode asked to stop while its file list updater hashes a new 10 GiB film: the hash ends
// at the stop, the process exits cleanly, and the film is left without side files, to be
// hashed again by the next run.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/CatalogueTestSupport.h"
#include "support/DistnodeRun.h"
#include "support/DistnodeRunTest.h"

namespace tarn {
namespace {

using namespace std::chrono;
using test::DistnodeRun;

constexpr uint64_t kFilmSize = 10ull * 1024 * 1024 * 1024;

bool has_side_file_of(const std::string& dir, const std::string& film) {
    bool found = false;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            found = found || std::string(e->d_name).find(film) != std::string::npos;
        ::closedir(d);
    }
    return found;
}

using StopDuringHashTest = test::DistnodeRunTest;

TEST_F(StopDuringHashTest, StopEndsTheHashOfANewFilmAndTheProcessExits) {
    std::string why;
    DistnodeRun& run = *m_run;
    run.tree().write("films/.keep", "");
    ASSERT_TRUE(run.start("distserver.seedfile.index.sync.interval.seconds=1\n", why)) << why;
    const pid_t pid = run.node().pid();
    const uint64_t before = test::bytes_read_by(pid);
    test::make_sparse_file(run.tree().path("films/big.bin"), kFilmSize, "big");

    // The updater's next pass finds the film and reads it for its identifiers.
    const auto until = steady_clock::now() + seconds(60);
    while (test::bytes_read_by(pid) - before < 256ull * 1024 * 1024 && steady_clock::now() < until)
        std::this_thread::sleep_for(milliseconds(20));
    const uint64_t read_at_stop = test::bytes_read_by(pid) - before;
    ASSERT_GE(read_at_stop, 256ull * 1024 * 1024) << "the film was not being hashed";
    ASSERT_LT(read_at_stop, kFilmSize) << "the hash ended before the stop came";

    EXPECT_EQ(0, run.stop(seconds(30))) << run.node().stdout_text();
    // Its identifiers were never complete: no index and no .xcid file was written for it.
    EXPECT_FALSE(has_side_file_of(run.tree().path("sysfile"), "big.bin"));
    EXPECT_NE(std::string::npos, run.node().stdout_text().find("stopped reading '"))
        << run.node().stdout_text();
}

}  // namespace
}  // namespace tarn
