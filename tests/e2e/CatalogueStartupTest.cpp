// distnode loads its catalogue at start-up: the seed directories are indexed into sysfile/ and
// the files are published or kept as candidates by their publishing settings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>

#include "distserver/catalogue/FileUtil.h"
#include "support/DistnodeRun.h"
#include "support/DistnodeRunTest.h"

namespace tarn {
namespace {

using test::DistnodeRun;

const auto kDeadline = std::chrono::seconds(30);

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

using CatalogueStartupTest = test::DistnodeRunTest;

TEST_F(CatalogueStartupTest, IndexesTheSeedDirectoriesAndCountsWhatItLoaded) {
    std::string why;
    DistnodeRun& run = *m_run;
    run.tree().write("films/quiet/distfiles.conf", "distfiles.pub.active=0\n");
    const std::string published = run.tree().write("films/a.rmvb", "a" + std::string(300000, '\0'));
    run.tree().write("films/quiet/b.wmv", "b" + std::string(300000, '\0'));
    run.tree().write("films/small.rmvb", std::string(1000, 'x'));

    ASSERT_TRUE(run.start(test::kMediaFilesOnly, why)) << why;
    const std::string out = run.node().stdout_text();
    EXPECT_NE(std::string::npos, out.find("total loaded 1 seedfiles and 1 candidate files."))
        << out;
    const std::string sysfile = run.tree().path("sysfile/");
    EXPECT_TRUE(exists(FileUtil::side_file_path(sysfile, published, ".idx")));
    EXPECT_TRUE(exists(FileUtil::side_file_path(sysfile, published, ".xcid")));
    EXPECT_EQ(0, run.stop(kDeadline));
}

}  // namespace
}  // namespace tarn
