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

namespace tarn {
namespace {

using test::DistnodeRun;
using test::SharedFile;

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SampleLoggingTest, TransfersAndStopsStayOffTheConsoleAndRequestsOutOfTheFile) {
    std::string why;
    if (!test::enter_private_network(why)) {
        GTEST_SKIP() << why;
    }
    const std::string sample = read_file(SAMPLE_LOGGING_PATH);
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

        const std::string file = read_file(run.tree().path("log/distnode/distserver.log"));
        for (const char* kept :
             {"ERROR [SDThread] thread exit", "WARN  [DistServerService] stoped 10",
              "TarnDistServer is running."})
            EXPECT_NE(std::string::npos, file.find(kept)) << kept;
        EXPECT_EQ(c.requests_logged,
                  file.find("successfully receive 'REQUEST' command") != std::string::npos);
    }
}

}  // namespace
}  // namespace tarn
