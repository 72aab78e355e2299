// distnode loads its catalogue at start-up: the seed directories are indexed into sysfile/ and
// the files are published or kept as candidates by their publishing settings.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/ProgramProcess.h"
#include "support/RuntimeTree.h"

namespace tarn {
namespace {

using test::ProgramProcess;
using test::RuntimeTree;

const auto kDeadline = std::chrono::seconds(30);

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Side-file name: the full path with '/' made '_' and the suffix appended.
std::string side_name(const std::string& path, const std::string& suffix) {
    std::string name = path + suffix;
    for (char& c : name) {
        if (c == '/' || c == ':')
            c = '_';
    }
    return name;
}

TEST(CatalogueStartupTest, IndexesTheSeedDirectoriesAndCountsWhatItLoaded) {
    std::string why;
    if (!test::enter_private_network(why))
        GTEST_SKIP() << why;
    RuntimeTree tree(DISTNODE_PATH);
    tree.write_console_logging("conf/log4c_distserver.properties");
    const std::string films = tree.path("films");
    tree.write("conf/distserver.conf",
               "distserver.upload.server.port=18000\n"
               "distserver.admin.server.port=13078\n"
               "distserver.seedfile.dir.list=" +
                   films + "\n");
    tree.write("conf/distfiles.conf", "distfiles.pub.active=1\n");
    tree.write("films/quiet/distfiles.conf", "distfiles.pub.active=0\n");
    const std::string published = tree.write("films/a.rmvb", "a" + std::string(300000, '\0'));
    tree.write("films/quiet/b.wmv", "b" + std::string(300000, '\0'));
    tree.write("films/small.rmvb", std::string(1000, 'x'));

    ProgramProcess node;
    ASSERT_TRUE(node.start(tree.binary(), {}, tree.root(),
                           {{"TARN_SCM_DIR", tree.path("scm")}, {"TARN_SCM_SERVICE", ""}},
                           tree.path("distnode")));
    ASSERT_TRUE(node.wait_for_output("TarnDistServer is running.", kDeadline))
        << node.stdout_text() << node.stderr_text();
    const std::string out = node.stdout_text();
    EXPECT_NE(std::string::npos, out.find("total loaded 1 seedfiles and 1 candidate files."))
        << out;
    EXPECT_TRUE(exists(tree.path("sysfile/" + side_name(published, ".idx"))));
    EXPECT_TRUE(exists(tree.path("sysfile/" + side_name(published, ".xcid"))));
    ASSERT_TRUE(node.signal(SIGTERM));
    ASSERT_TRUE(node.wait_exit(kDeadline));
    EXPECT_EQ(0, node.exit_code());
}

}  // namespace
}  // namespace tarn
