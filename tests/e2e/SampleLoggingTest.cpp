// distnode with the shipped logging settings: a transfer and a stop leave the console to what an
// operator must see, and the log file keeps the stop's lines but not a line per request, unless
// the per-request lines are turned back on as docs/configuration.md says.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "distpeer/PeerDownload.h"
#include "support/DistnodeRun.h"
#include "support/DistnodeRunTest.h"
#include "support/TempDir.h"

namespace tarn {
namespace {

using test::DistnodeRun;
using test::SharedFile;

using SampleLoggingTest = test::PrivateNetworkTest;

TEST_F(SampleLoggingTest, TransfersAndStopsStayOffTheConsoleAndRequestsOutOfTheFile) {
    std::string why;
    const std::string sample = test::read_whole_file(SAMPLE_LOGGING_PATH);
    ASSERT_FALSE(sample.empty());
    struct Case {
        const char* name;
        std::string extra;     // appended to the sample
        bool requests_logged;  // per-request lines in the log file
    } cases[] = {
        {"sample", "", false},
        {"per-request lines back", "log4cplus.logger.P2PSession=INFO, FILE\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DistnodeRun run(DISTNODE_PATH);
        run.tree().write("conf/log4c_distserver.properties", sample + c.extra);
        const SharedFile& film = run.share("film.bin", 3 * 262144, 5);
        ASSERT_TRUE(run.start("", why)) << why;
        peer::DownloadOptions o;
        o.port = test::kRunUploadPort;
        std::memcpy(o.id, film.gcid, 20);
        o.size = film.size;
        o.timeout_ms = 30000;
        EXPECT_TRUE(peer::download(o).ok);
        ASSERT_EQ(0, run.stop());

        const std::string console = run.node().stdout_text() + run.node().stderr_text();
        for (const char* routine : {"thread exit", "stoped", "Ping thread stopped!",
                                    "exit event loop requested by user", "[P2PSession]"})
            EXPECT_EQ(std::string::npos, console.find(routine)) << routine << "\n" << console;
        EXPECT_NE(std::string::npos, console.find("TarnDistServer is running."));

        const std::string file =
            test::read_whole_file(run.tree().path("log/distnode/distserver.log"));
        for (const char* kept :
             {"ERROR [SDThread] thread exit", "WARN  [DistServerService] stoped 10",
              "TarnDistServer is running."})
            EXPECT_NE(std::string::npos, file.find(kept)) << kept;
        EXPECT_EQ(c.requests_logged,
                  file.find("successfully receive 'REQUEST' command") != std::string::npos);
    }
}

// Under systemd, whose JOURNAL_STREAM names the output it gave the service, each console line
// carries its level's syslog priority, so that `journalctl -p err` shows the errors alone; the
// log file keeps its lines as they are.
TEST_F(SampleLoggingTest, ConsoleLinesCarryTheirPriorityWhenTheOutputIsTheJournal) {
    std::string why;
    DistnodeRun run(DISTNODE_PATH);
    run.tree().write("conf/log4c_distserver.properties",
                     test::read_whole_file(SAMPLE_LOGGING_PATH));
    DistnodeRun::Launch how;
    // As systemd does: the device and inode of the standard output, where the journal would be.
    how.under = {"/bin/sh", "-c",
                 "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1) exec \"$0\" \"$@\""};
    // A metrics port the upload port already holds: an ERROR line.
    ASSERT_TRUE(run.start("distserver.metrics.port=" + std::to_string(test::kRunUploadPort) + "\n",
                          why, how))
        << why;
    ASSERT_EQ(0, run.stop());

    struct Level {
        const char* word;
        const char* prefix;
        bool seen;
    } levels[] = {
        {" ERROR [", "<3>", false}, {" WARN  [", "<4>", false}, {" INFO  [", "<6>", false}};
    std::istringstream console(run.node().stdout_text());
    for (std::string line; std::getline(console, line);) {
        for (Level& l : levels) {
            if (line.find(l.word) == std::string::npos)
                continue;
            EXPECT_EQ(0u, line.find(l.prefix)) << line;
            l.seen = true;
        }
    }
    for (const Level& l : levels)
        EXPECT_TRUE(l.seen) << l.word << "\n" << run.node().stdout_text();
    const std::string file = test::read_whole_file(run.tree().path("log/distnode/distserver.log"));
    EXPECT_NE(std::string::npos, file.find(" ERROR [MetricsHttpServer] Cannot bind metrics port"));
    EXPECT_EQ(std::string::npos, file.find("<3>")) << "the file keeps its lines as they are";

    // Output sent elsewhere than the journal named keeps plain lines.
    DistnodeRun plain(DISTNODE_PATH);
    plain.tree().write("conf/log4c_distserver.properties",
                       test::read_whole_file(SAMPLE_LOGGING_PATH));
    DistnodeRun::Launch elsewhere;
    elsewhere.env = {{"JOURNAL_STREAM", "1:1"}};
    ASSERT_TRUE(plain.start("", why, elsewhere)) << why;
    ASSERT_EQ(0, plain.stop());
    EXPECT_EQ(std::string::npos, plain.node().stdout_text().find("<6>"));
    EXPECT_NE(std::string::npos, plain.node().stdout_text().find(" INFO  ["));
}

}  // namespace
}  // namespace tarn
