// distnode's status files and metrics port as operators meet them: the dated upload statistics
// after a download and in a quiet interval, the catalogue snapshot, and a scrape of the
// metrics port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "common/FileInfo.h"
#include "common/SocketIo.h"
#include "common/Text.h"
#include "distctl/Distctl.h"
#include "distpeer/PeerDownload.h"
#include "distserver/catalogue/FileUtil.h"
#include "statcommand/StatCmdServerTraffic.h"
#include "support/DistnodeRun.h"
#include "support/DistnodeRunTest.h"
#include "support/FakeStatServer.h"
#include "support/ProgramProcess.h"
#include "support/TempDir.h"

namespace tarn {
namespace {

using namespace std::chrono;
using test::DistnodeRun;
using test::kRunUploadPort;

constexpr uint16_t kMetricsPort = 19100;
const auto kDeadline = seconds(30);

// Every line of the files in `dir` whose names start with `prefix` (one file per day).
std::vector<std::string> lines_of(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> lines;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().filename().string().rfind(prefix, 0) != 0)
            continue;
        std::istringstream in(test::read_whole_file(e.path().string()));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
    }
    return lines;
}

// The newer protocol's bytes of each upload statistics line that has any; the files print
// counts from 100 KiB on in whole KiB ("292K").
std::vector<uint64_t> p2p50_uploads(const std::vector<std::string>& lines) {
    std::vector<uint64_t> uploads;
    for (const std::string& line : lines) {
        const size_t at = line.find("(upload,");
        const size_t comma = line.find(',', at + 8);
        if (at == std::string::npos || comma == std::string::npos)
            continue;
        size_t end = 0;
        uint64_t v = std::stoull(line.substr(comma + 1), &end);
        if (line[comma + 1 + end] == 'K')
            v *= 1024;
        if (v > 0)
            uploads.push_back(v);
    }
    return uploads;
}

// One HTTP exchange with the metrics port; "" when it cannot be reached.
std::string scrape(const char* request = "GET /metrics HTTP/1.0\r\n\r\n") {
    const int fd = connect_to("127.0.0.1", kMetricsPort);
    if (fd < 0)
        return std::string();
    send_all(fd, request, std::strlen(request));
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        reply.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return reply;
}

class StatusFilesTest : public test::DistnodeRunTest {
protected:
    void start(const std::string& extra_config = "") {
        std::string why;
        ASSERT_TRUE(m_run->start(std::string(test::kMediaFilesOnly) +
                                     "distserver.p2pstat.dump.interval.seconds=1\n"
                                     "distserver.file.status.update.interval.seconds=1\n"
                                     "distserver.metrics.port=" +
                                     std::to_string(kMetricsPort) + "\n" + extra_config,
                                 why))
            << why;
    }

    // Polls `done` until it holds or the deadline passes.
    template <typename F>
    bool eventually(F done) {
        const auto until = steady_clock::now() + kDeadline;
        while (steady_clock::now() < until) {
            if (done())
                return true;
            std::this_thread::sleep_for(milliseconds(100));
        }
        return done();
    }
};

TEST_F(StatusFilesTest, DownloadShowsInTheStatusLinesSnapshotAndMetrics) {
    const std::string content(300000, 'x');
    const std::string path = m_run->tree().write("films/a.rmvb", content);
    uint8_t gcid[20] = {}, cid[20] = {};
    uint32_t len = 20, blocks = 0;
    ASSERT_EQ(0, FileUtil::calc_gcid(path, gcid, &len, &blocks));
    len = 20;
    ASSERT_EQ(0, FileUtil::calc_cid(path, cid, &len));
    test::FakeStatServer stat_server;
    start(
        "distserver.stat.server.enable=1\ndistserver.stat.server.ip=127.0.0.1\n"
        "distserver.stat.server.port=" +
        std::to_string(stat_server.port()) + "\n");

    peer::DownloadOptions o;
    o.port = kRunUploadPort;
    std::memcpy(o.id, gcid, 20);
    o.size = content.size();
    o.timeout_ms = 20000;
    const peer::DownloadResult r = peer::download(o);
    ASSERT_TRUE(r.ok) << r.error << "\n" << m_run->node().stdout_text();

    // The file's own total grows when its session ends.
    const std::string file_total = "distnode_file_upload_bytes_total{cid=\"" + hex_encode(cid, 20) +
                                   "\",file=\"a.rmvb\"} 300000\n";
    std::string metrics;
    ASSERT_TRUE(eventually([&] {
        metrics = scrape();
        return metrics.find(file_total) != std::string::npos;
    })) << metrics;
    EXPECT_EQ(0u, metrics.find("HTTP/1.1 200 OK\r\n"));
    EXPECT_NE(std::string::npos,
              metrics.find("\ndistnode_upload_bytes_total{protocol=\"p2p50\"} 300000\n"));
    EXPECT_NE(std::string::npos, metrics.find("\ndistnode_sessions_started_total 1\n"));
    EXPECT_NE(std::string::npos, metrics.find("\ndistnode_seed_files 1\n"));
    EXPECT_NE(std::string::npos, metrics.find("\ndistnode_seed_files_out_of_service 0\n"));
    EXPECT_NE(std::string::npos, metrics.find("\ndistnode_seed_dir_size_bytes{dir=\"" +
                                              m_run->tree().path("films") + "\"} "))
        << metrics;
    EXPECT_EQ(0u, scrape("GET /other HTTP/1.0\r\n\r\n").find("HTTP/1.1 404 Not Found\r\n"));
    // The statistics server took the dumps' connections.
    const std::string no_hub = "\ndistnode_hub_connects_total{result=\"ok\"} 0\n";
    EXPECT_TRUE(eventually([&] {
        metrics = scrape();
        return metrics.find("\ndistnode_hub_connects_total{result=\"ok\"} ") != std::string::npos &&
               metrics.find(no_hub) == std::string::npos;
    })) << metrics;

    // One more dump interval, and every byte of the download is in the status lines.
    const std::string stat = m_run->tree().path("stat");
    const size_t before = lines_of(stat, "upload_stat_").size();
    ASSERT_TRUE(eventually([&] { return lines_of(stat, "upload_stat_").size() > before; }))
        << m_run->node().stdout_text();
    const std::vector<std::string> lines = lines_of(stat, "upload_stat_");
    const std::vector<uint64_t> uploads = p2p50_uploads(lines);
    ASSERT_FALSE(uploads.empty());
    uint64_t sum = 0;
    for (uint64_t v : uploads)
        sum += v;
    EXPECT_LE(sum, 300000u);
    EXPECT_GT(sum + 1024 * uploads.size(), 300000u) << "at most the KiB rounding is missing";
    bool session_counted = false;
    for (const std::string& line : lines) {
        EXPECT_NE(std::string::npos, line.find(", 1s] - (sessions,")) << line;
        EXPECT_NE(std::string::npos, line.find("), (band=")) << line;
        session_counted |= line.find(",1), (files,") != std::string::npos;
    }
    EXPECT_TRUE(session_counted) << "one line counts the new session";
    // The same dump appends the server status line just after the statistics line.
    EXPECT_TRUE(eventually([&] { return !lines_of(stat, "server_status_").empty(); }));

    // Each dump's traffic reaches the statistics server, byte for byte.
    uint64_t reported = 0;
    EXPECT_TRUE(eventually([&] {
        reported = 0;
        for (const auto& received : stat_server.received()) {
            const auto* traffic = dynamic_cast<const StatCmdServerTraffic*>(received.command.get());
            if (traffic != nullptr) {
                EXPECT_EQ(1u, traffic->m_time_span);
                reported += traffic->m_uploaded_bytes;
            }
        }
        return reported == 300000;
    })) << reported;

    EXPECT_EQ(hex_encode(cid, 20) + ", 300000, " + path + ", [0-0]\n",
              test::read_whole_file(m_run->tree().path("stat/snapshot_seedfiles")));
    // Neither the per-file session statistics nor any part-file statistics by default, and no
    // replacement left half done once the server has stopped (while it runs, the status timers
    // may be in the middle of one).
    ASSERT_EQ(0, m_run->stop(kDeadline));
    for (const auto& e : std::filesystem::directory_iterator(stat)) {
        const std::string name = e.path().filename().string();
        EXPECT_EQ(std::string::npos, name.find("session")) << name;
        EXPECT_EQ(std::string::npos, name.find("unfinish")) << name;
        EXPECT_EQ(std::string::npos, name.find(".tmp.")) << name;
    }
}

// distctl pointed at the metrics or the upload port instead of the admin port says which port
// it reached and where the admin port is set.
TEST_F(StatusFilesTest, DistctlOnAnotherPortSaysWhichPortItProbablyIs) {
    start();
    struct Case {
        uint16_t port;
        const char* says;
    } cases[] = {{kMetricsPort, "is probably the metrics port (distserver.metrics.port)"},
                 {kRunUploadPort, "is probably the upload port (distserver.upload.server.port"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        std::ostringstream out, err;
        const int rc = distctl::run_distctl(
            {"--port", std::to_string(c.port), "--timeout", "3", "list"}, out, err, nullptr);
        EXPECT_NE(0, rc);
        EXPECT_NE(std::string::npos, err.str().find(c.says)) << err.str();
        EXPECT_NE(std::string::npos,
                  err.str().find("the admin port is distserver.admin.server.port"))
            << err.str();
    }
}

// The value of an unlabelled series in a scrape, or -1.
int64_t metric(const std::string& scrape_text, const std::string& series) {
    const size_t at = scrape_text.find("\n" + series + " ");
    if (at == std::string::npos)
        return -1;
    return std::stoll(scrape_text.substr(at + series.size() + 2));
}

// The exact value the status page keeps beside the text of the element with `id`, or -1.
int64_t shown(const std::string& dom, const std::string& id) {
    const size_t at = dom.find("id=\"" + id + "\"");
    const size_t tag_end = dom.find('>', at);
    const size_t value = dom.find("data-value=\"", at);
    if (at == std::string::npos || value == std::string::npos || value > tag_end)
        return -1;
    return std::stoll(dom.substr(value + 12));
}

// Headless Chromium, as Debian installs it; "" when it is not installed.
std::string chromium_path() {
    for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (::access(path, X_OK) == 0)
            return path;
    return std::string();
}

// Runs Chromium on `url` with `what` ("--dump-dom", "--screenshot=...") and a profile of its
// own; its standard output, or "" when it failed.
std::string browse(const std::string& chromium, const std::string& what, const std::string& url,
                   const test::TempDir& dir) {
    test::ProgramProcess browser;
    const std::vector<std::string> args = {
        "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--disable-dev-shm-usage", "--user-data-dir=" + dir.path() + "/profile",
        "--window-size=1280,900",
        // Lets the page's script fetch its figures and draw
        // them before the page is taken.
        "--virtual-time-budget=10000", what, url};
    if (!browser.start(chromium, args, dir.path(), {}, dir.path() + "/chromium") ||
        !browser.wait_exit(seconds(90)) || browser.exit_code() != 0) {
        ADD_FAILURE() << "chromium " << what << " failed: " << browser.stderr_text();
        return std::string();
    }
    return browser.stdout_text();
}

// The status page as a person sees it: a real browser loads "/", runs its script, and the
// figures it shows are those of "/metrics". The screenshot is kept in the build tree.
TEST_F(StatusFilesTest, StatusPageInABrowserShowsTheFiguresOfTheMetrics) {
    const std::string chromium = chromium_path();
    if (chromium.empty())
        GTEST_SKIP() << "chromium is not installed (scripts/deps.sh installs it)";
    const std::string content(300000, 'x');
    const std::string path = m_run->tree().write("films/a.rmvb", content);
    uint8_t gcid[20] = {};
    uint32_t len = 20, blocks = 0;
    ASSERT_EQ(0, FileUtil::calc_gcid(path, gcid, &len, &blocks));
    start();
    peer::DownloadOptions o;
    o.port = kRunUploadPort;
    std::memcpy(o.id, gcid, 20);
    o.size = content.size();
    o.timeout_ms = 20000;
    ASSERT_TRUE(peer::download(o).ok) << m_run->node().stdout_text();
    std::string before;
    ASSERT_TRUE(eventually([&] {
        before = scrape();
        return metric(before, "distnode_sessions") == 0 &&
               metric(before, "distnode_seed_files") == 1 &&
               before.find("distnode_upload_bytes_total{protocol=\"p2p50\"} 300000\n") !=
                   std::string::npos;
    })) << before;

    test::TempDir dir;
    const std::string url = "http://127.0.0.1:" + std::to_string(kMetricsPort) + "/";
    const std::string dom = browse(chromium, "--dump-dom", url, dir);
    const std::string after = scrape();
    ASSERT_NE(std::string::npos, dom.find("distnode status")) << dom;
    EXPECT_NE(std::string::npos, dom.find("<span id=\"state\" class=\"\">updated ")) << dom;
    struct Figure {
        const char* id;
        const char* series;
    } figures[] = {{"sessions", "distnode_sessions"},
                   {"sessions-started", "distnode_sessions_started_total"},
                   {"files-total", "distnode_seed_files"},
                   {"files-out-of-service", "distnode_seed_files_out_of_service"},
                   {"scan-running", "distnode_scan_running"},
                   {"scan-files", "distnode_scan_files"},
                   {"scan-files-done", "distnode_scan_files_done"},
                   {"speed-level", "distnode_speed_level"}};
    for (const Figure& f : figures) {
        SCOPED_TRACE(f.id);
        EXPECT_NE(-1, metric(after, f.series));
        EXPECT_EQ(metric(after, f.series), shown(dom, f.id)) << dom;
    }
    EXPECT_EQ(300000, shown(dom, "upload-bytes"));
    EXPECT_NE(std::string::npos, dom.find(">293.0 KiB<")) << "the text a person reads";
    EXPECT_EQ(1, shown(dom, "files-in-service"));
    // The central servers are tried while the page loads: its counts lie between two scrapes.
    for (const char* result : {"ok", "failed"}) {
        const std::string series = std::string("distnode_hub_connects_total{result=\"") + result;
        const std::string id = std::string("hubs-") + (result[0] == 'o' ? "ok" : "failed");
        EXPECT_LE(metric(before, series + "\"}"), shown(dom, id)) << dom;
        EXPECT_GE(metric(after, series + "\"}"), shown(dom, id)) << dom;
    }

    const std::string shot = std::string(TEST_ARTIFACT_DIR) + "/status-page.png";
    std::filesystem::remove(shot);
    browse(chromium, "--screenshot=" + shot, url, dir);
    EXPECT_GT(std::filesystem::exists(shot) ? std::filesystem::file_size(shot) : 0, 10000u) << shot;
}

TEST_F(StatusFilesTest, QuietServerWithEmptyCatalogueWritesZerosAndAnEmptySnapshot) {
    start();
    const std::string stat = m_run->tree().path("stat");
    ASSERT_TRUE(eventually([&] {
        return !lines_of(stat, "upload_stat_").empty() &&
               std::filesystem::exists(m_run->tree().path("stat/snapshot_seedfiles"));
    })) << m_run->node().stdout_text();
    const std::string line = lines_of(stat, "upload_stat_").front();
    EXPECT_NE(std::string::npos,
              line.find(", 1s] - (sessions,0,0,0), (files,0,0), (cut_no_slow,0), (upload,0,0), "
                        "(band=0, level=0)"))
        << line;
    EXPECT_EQ("", test::read_whole_file(m_run->tree().path("stat/snapshot_seedfiles")));
}

}  // namespace
}  // namespace tarn
