// `distnode --check-config`: a good configuration passes and lists, one absolute path a line,
// what the server writes under it; a broken one fails naming the file and the line of its first
// error, and the lines the format skips are named as warnings without failing. The list is then
// held against a run: distnode under a read-only tree with only those paths writable loads, serves,
// moves a repeated film, writes a film's settings file and stops without one refused write; a path
// left out is refused, and the refusal is an ERROR naming it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "distpeer/PeerDownload.h"
#include "support/DistnodeRun.h"
#include "support/DistnodeRunTest.h"
#include "support/OperatedNode.h"

namespace tarn {
namespace {

using namespace std::chrono;
using test::DistnodeRun;
using test::modify_status;
using test::ProgramProcess;
using test::SharedFile;

const auto kDeadline = seconds(30);

struct Checked {
    int exit_code = -1;
    std::vector<std::string> paths;
    std::string errors;
};

Checked check_config(DistnodeRun& run) {
    DistnodeRun::Launch how;
    how.args = {"--check-config"};
    Checked checked;
    std::unique_ptr<ProgramProcess> check = run.spawn(how);
    if (!check || !check->wait_exit(kDeadline))
        return checked;
    checked.exit_code = check->exit_code();
    std::istringstream lines(check->stdout_text());
    for (std::string line; std::getline(lines, line);)
        checked.paths.push_back(line);
    checked.errors = check->stderr_text();
    return checked;
}

using ConfigCheckTest = test::DistnodeRunTest;

TEST_F(ConfigCheckTest, AGoodConfigurationPassesAndListsWhatTheServerWrites) {
    m_run->write_config("distserver.repeat.file.dir=" + m_run->tree().path("repeat") + "/\n");
    const Checked checked = check_config(*m_run);
    ASSERT_EQ(0, checked.exit_code) << checked.errors;
    const std::string root = m_run->tree().root();
    for (const std::string& expected :
         {root + "/sysfile", root + "/dat", root + "/stat", root + "/sessionlog",
          root + "/seedfilelist", root + "/films", root + "/repeat",
          m_run->tree().binary() + ".RPT"}) {
        EXPECT_EQ(1, std::count(checked.paths.begin(), checked.paths.end(), expected))
            << expected << " in:\n"
            << ::testing::PrintToString(checked.paths);
    }
    for (const std::string& path : checked.paths)
        EXPECT_EQ('/', path.front()) << path;
    EXPECT_TRUE(std::is_sorted(checked.paths.begin(), checked.paths.end()));
    EXPECT_NE(std::string::npos, checked.errors.find("is good")) << checked.errors;
}

TEST_F(ConfigCheckTest, ABrokenConfigurationFailsNamingTheFileAndTheLine) {
    const std::string conf = m_run->tree().path("conf/distserver.conf");
    const std::string publishing = m_run->tree().path("conf/distfiles.conf");
    struct Case {
        const char* what;
        std::string main_extra;
        std::string publishing_text;
        std::string expected;
    };
    const Case cases[] = {
        {"a number with a unit",
         "distserver.clean.files.enabled=1\ndistserver.p2pstat.dump.interval.seconds=5m\n", "",
         conf + ":2: 'distserver.p2pstat.dump.interval.seconds' takes a whole number"},
        {"a number beyond 32 bits", "distserver.metrics.port=99999999999\n", "",
         conf + ":1: 'distserver.metrics.port' takes a whole number"},
        {"a line too long", "distserver.external.ip.0=" + std::string(1100, '1') + "\n", "",
         conf + ":1: the line is longer than 1023 bytes"},
        {"a key set again in other case",
         "distserver.admin.allow=10.0.0.1\nDistServer.Admin.Allow=10.0.0.2\n", "",
         conf + ":2: 'DistServer.Admin.Allow' is set again as 'distserver.admin.allow' on line 1"},
        {"the publishing file", "",
         "distfiles.pub.active=1\ndistfiles.pub.priority=" + std::string(1100, '1') + "\n",
         publishing + ":2: the line is longer than 1023 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_run->write_config(c.main_extra);
        m_run->tree().write("conf/distfiles.conf", c.publishing_text.empty()
                                                       ? "distfiles.pub.active=1\n"
                                                       : c.publishing_text);
        const Checked checked = check_config(*m_run);
        EXPECT_EQ(1, checked.exit_code);
        EXPECT_NE(std::string::npos, checked.errors.find("distnode: " + c.expected))
            << checked.errors;
        EXPECT_TRUE(checked.paths.empty());
    }
    m_run->tree().remove("conf/distserver.conf");
    const Checked missing = check_config(*m_run);
    EXPECT_EQ(1, missing.exit_code);
    EXPECT_NE(std::string::npos, missing.errors.find(conf + ": cannot be read")) << missing.errors;
}

// The lines the settings format itself skips do not stop a server that runs with the file: the
// check names them and passes, so the unit's start and a reload are not refused for them.
TEST_F(ConfigCheckTest, LinesTheServerSkipsAreWarningsAndTheCheckPasses) {
    const std::string conf = m_run->tree().path("conf/distserver.conf");
    const std::string publishing = m_run->tree().path("conf/distfiles.conf");
    m_run->write_config(
        "distserver.metrics.port 9100\n"
        "=5\n"
        "distserver.admin.allow=10.0.0.1\n"
        "distserver.admin.allow=10.0.0.2\n");
    m_run->tree().write("conf/distfiles.conf", "distfiles.pub.active=1\ndistfiles.pub.priority\n");
    const Checked checked = check_config(*m_run);
    EXPECT_EQ(0, checked.exit_code) << checked.errors;
    EXPECT_FALSE(checked.paths.empty());
    for (const std::string& expected :
         {conf + ":1: no '=' in the line; it is ignored",
          conf + ":2: no key before '='; the line is ignored",
          conf + ":4: 'distserver.admin.allow' is set again; line 3 sets it and that value counts",
          publishing + ":2: no '=' in the line; it is ignored"}) {
        EXPECT_NE(std::string::npos, checked.errors.find("distnode: warning: " + expected))
            << checked.errors;
    }
    EXPECT_NE(std::string::npos, checked.errors.find("is good (4 warnings above)"))
        << checked.errors;
}

// distnode started in a mount namespace of its own where the tree is read-only but for
// `writable` (each path that exists).
DistnodeRun::Launch sandboxed(const std::string& tree, const std::vector<std::string>& writable) {
    std::string script = "set -e; mount --bind \"$0\" \"$0\"; for p in";
    for (const std::string& path : writable)
        script += " '" + path + "'";
    script +=
        "; do if [ -e \"$p\" ]; then mount --bind \"$p\" \"$p\"; fi; done; "
        "mount -o remount,bind,ro \"$0\"; exec \"$@\"";
    DistnodeRun::Launch how;
    how.under = {"/usr/bin/unshare", "-m", "--propagation", "private",
                 "/bin/sh",          "-c", script,          tree};
    return how;
}

TEST_F(ConfigCheckTest, ARunWithOnlyTheListedPathsWritableHasNoWriteRefused) {
    test::RuntimeTree& tree = m_run->tree();
    const std::string repeat = tree.path("repeat");
    std::filesystem::create_directories(repeat);
    const SharedFile& film = m_run->share("a.rmvb", 300000, 5);
    m_run->share("b.rmvb", 200000, 6);
    // The installer creates the crash report for the service's user.
    tree.write("bin/distnode.RPT", "");
    m_run->write_config("distserver.repeat.file.dir=" + repeat + "/\n");
    const Checked checked = check_config(*m_run);
    ASSERT_EQ(0, checked.exit_code) << checked.errors;

    // A copy of a film appears after the first load: the next pass moves it to the repeat
    // directory; the admin port writes the film's settings file; a peer is served and logged.
    m_run->write_config("distserver.repeat.file.dir=" + repeat +
                        "/\ndistserver.seedfile.index.sync.interval.seconds=1\n");
    ASSERT_TRUE(m_run->launch_as_is(sandboxed(tree.root(), checked.paths)));
    std::string why;
    ASSERT_TRUE(m_run->wait_running(why)) << why;
    tree.write("films/copy.rmvb", film.content);
    const auto until = steady_clock::now() + kDeadline;
    while (!std::filesystem::exists(repeat + "/copy.rmvb") && steady_clock::now() < until)
        std::this_thread::sleep_for(milliseconds(50));
    EXPECT_TRUE(std::filesystem::exists(repeat + "/copy.rmvb")) << m_run->node().stdout_text();
    EXPECT_TRUE(modify_status(film, 2));
    EXPECT_TRUE(std::filesystem::exists(film.path + ".conf"));
    peer::DownloadOptions o;
    o.port = test::kRunUploadPort;
    std::memcpy(o.id, film.gcid, 20);
    o.size = film.size;
    o.timeout_ms = 20000;
    EXPECT_TRUE(peer::download(o).ok);
    EXPECT_EQ(0, m_run->stop(kDeadline));
    const std::string out = m_run->node().stdout_text();
    EXPECT_EQ(std::string::npos, out.find("cannot write '")) << out;
    EXPECT_EQ(std::string::npos, out.find("Read-only file system")) << out;
    EXPECT_FALSE(std::filesystem::is_empty(tree.path("sysfile")));
    EXPECT_FALSE(std::filesystem::is_empty(tree.path("sessionlog")));

    // Without the statistics directory the updater's next list is refused, and said so at
    // ERROR with the path.
    std::vector<std::string> without;
    for (const std::string& path : checked.paths) {
        if (path != tree.path("stat"))
            without.push_back(path);
    }
    ASSERT_TRUE(m_run->launch_as_is(sandboxed(tree.root(), without)));
    ASSERT_TRUE(m_run->wait_running(why)) << why;
    EXPECT_TRUE(m_run->node().wait_for_output(
        "ERROR [AtomicFileWriter] cannot write '../stat/last_loaded_seedfiles.tmp.", kDeadline))
        << m_run->node().stdout_text();
    EXPECT_EQ(0, m_run->stop(kDeadline));
}

}  // namespace
}  // namespace tarn
