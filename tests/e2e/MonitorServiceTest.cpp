// distnode's loopback monitor port as a local monitor program sees it: the progress record
// while idle, scan requests during a scan, the body length rules, commands sent together, a file
// added to a seed directory and served after a scan request, and distctl scan.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/scanstat.h"
#include "distctl/Distctl.h"
#include "distpeer/PeerDownload.h"
#include "distserver/catalogue/FileUtil.h"
#include "monitorcommand/C2SStreamSplitter.h"
#include "monitorcommand/GetScanRateResp.h"
#include "monitorcommand/MonitorClient.h"
#include "monitorcommand/ScanDirResp.h"
#include "support/DistnodeRun.h"
#include "support/DistnodeRunTest.h"
#include "support/TempDir.h"

namespace tarn {
namespace {

using namespace std::chrono;
using test::DistnodeRun;
using test::kRunAdminPort;
using test::kRunUploadPort;

const auto kDeadline = seconds(30);

std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

const std::string kGetScanRate = le32(2) + std::string("\x7D\x00", 2);

std::string scan_dir_bytes(const std::string& dirs) {
    return le32(static_cast<uint32_t>(6 + dirs.size())) + std::string("\x7B\x00", 2) +
           le32(static_cast<uint32_t>(dirs.size())) + dirs;
}

std::string describe(const ScanStatRecord& r) {
    return std::to_string(r.stat) + " " + std::to_string(r.scan_num) + " " +
           std::to_string(r.scan_index) + " '" + r.scan_file + "' " +
           std::to_string(r.scan_block_num) + " " + std::to_string(r.scan_block_index);
}

// One raw connection to the monitor port, its answers read as commands.
class MonitorLink {
public:
    bool connected() const { return m_link.connected(); }
    bool send(const std::string& bytes) { return m_link.send(bytes); }
    C2SCommandPtr receive() {
        C2SCommandPtr command;
        while (m_splitter.next(command) == 0) {
            const std::string chunk = m_link.receive(4100, kWaitMs);
            if (chunk.empty())
                return nullptr;
            m_splitter.append(chunk.data(), chunk.size());
        }
        return command;
    }
    bool closed_by_server() { return m_link.ended_without_answer(kWaitMs); }

private:
    static constexpr int kWaitMs = 20000;
    test::RawLink m_link{MonitorClient::kDefaultPort};
    C2SStreamSplitter m_splitter;
};

class MonitorServiceTest : public test::DistnodeRunTest {
protected:
    void start(const std::string& extra_config = "") {
        std::string why;
        ASSERT_TRUE(m_run->start(extra_config, why)) << why;
    }

    // Reads the progress record until the file list updater is idle; the last record read.
    ScanStatRecord wait_until_idle() {
        MonitorClient client;
        EXPECT_TRUE(client.connect()) << client.error();
        ScanStatRecord record;
        record.stat = -1;
        const auto until = steady_clock::now() + kDeadline;
        while (steady_clock::now() < until) {
            if (!client.get_scan_rate(record)) {
                ADD_FAILURE() << client.error();
                break;
            }
            if (record.stat == 0)
                break;
            std::this_thread::sleep_for(milliseconds(50));
        }
        return record;
    }

    // The number of files the admin port lists, once it is `expected` (or at the deadline).
    size_t listed_files(size_t expected) {
        size_t listed = 0;
        const auto until = steady_clock::now() + kDeadline;
        do {
            std::ostringstream out, err;
            distctl::run_distctl({"--port", std::to_string(kRunAdminPort), "--json", "list"}, out,
                                 err, nullptr);
            const std::string text = out.str();
            listed = 0;
            for (size_t at = text.find("\"cid\""); at != std::string::npos;
                 at = text.find("\"cid\"", at + 1))
                ++listed;
            if (listed == expected)
                break;
            std::this_thread::sleep_for(milliseconds(50));
        } while (steady_clock::now() < until);
        return listed;
    }
};

// Passes only when asked for: a pass on the interval would blur what a request did.
const char* const kRequestedPassesOnly = "distserver.seedfile.index.sync.interval.seconds=3600\n";

TEST_F(MonitorServiceTest, IdleRecordAndScanRequestsDuringAScan) {
    m_run->tree().write("films/demo-1.bin", test::patterned_content(300000, 1));
    start(kRequestedPassesOnly);
    // The updater clears the record before it waits for its next pass.
    EXPECT_EQ("0 -1 -1 '' -1 -1", describe(wait_until_idle()));

    // The first request starts a pass; the second comes while it runs, so the record the third
    // command reads still shows a scan under way.
    MonitorLink link;
    ASSERT_TRUE(link.connected());
    ASSERT_TRUE(link.send(scan_dir_bytes("") + scan_dir_bytes("") + kGetScanRate));
    for (int i = 0; i < 2; ++i) {
        C2SCommandPtr answer = link.receive();
        ASSERT_NE(nullptr, answer);
        ASSERT_EQ("SCAN_DIR_RESP", answer->name());
        EXPECT_EQ(0u, static_cast<ScanDirResp&>(*answer).m_result);
    }
    C2SCommandPtr rate = link.receive();
    ASSERT_NE(nullptr, rate);
    ASSERT_EQ("GET_SCAN_RATE_RESP", rate->name());
    EXPECT_NE(0, static_cast<GetScanRateResp&>(*rate).m_record.stat);
    EXPECT_EQ("0 -1 -1 '' -1 -1", describe(wait_until_idle()));
}

TEST_F(MonitorServiceTest, FileAddedToASeedDirectoryIsServedAfterAScanRequest) {
    m_run->tree().write("films/demo-1.bin", test::patterned_content(300000, 1));
    start(kRequestedPassesOnly);
    ASSERT_EQ(1u, listed_files(1));
    const std::string content = test::patterned_content(400000, 2);
    const std::string added = m_run->tree().write("films/added.bin", content);

    MonitorClient client;
    uint16_t result = 1;
    ASSERT_TRUE(client.connect() && client.scan_dir({}, result)) << client.error();
    EXPECT_EQ(0u, result);
    EXPECT_EQ(0, wait_until_idle().stat);
    ASSERT_EQ(2u, listed_files(2));

    peer::DownloadOptions o;
    o.port = kRunUploadPort;
    uint32_t length = sizeof o.id, blocks = 0;
    ASSERT_EQ(0, FileUtil::calc_gcid(added, o.id, &length, &blocks));
    o.size = content.size();
    o.timeout_ms = 10000;
    const std::string out = m_run->tree().path("added.out");
    o.out_fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    const peer::DownloadResult r = peer::download(o);
    ::close(o.out_fd);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(content, test::read_whole_file(out));
}

TEST_F(MonitorServiceTest, DistctlScanOfNewDirectoriesEndsAtFullProgressWithTheCatalogueUpdated) {
    m_run->tree().write("films/demo-1.bin", test::patterned_content(300000, 1));
    // A scan request may name only configured directories: more/ is one, empty at the start.
    std::filesystem::create_directories(m_run->tree().path("more"));
    start(std::string(kRequestedPassesOnly) + "distserver.seedfile.dir.list=" +
          m_run->tree().path("films") + ";" + m_run->tree().path("more") + "\n");
    ASSERT_EQ(1u, listed_files(1));
    EXPECT_EQ(0, wait_until_idle().stat);
    for (uint32_t i = 0; i < 3; ++i)
        m_run->tree().write("more/film-" + std::to_string(i) + ".bin",
                            test::patterned_content(280000, 10 + i));

    std::ostringstream out, err;
    const int exit = distctl::run_distctl(
        {"scan", m_run->tree().path("films"), m_run->tree().path("more"), "--max-wait", "60"}, out,
        err, nullptr);
    EXPECT_EQ(0, exit) << err.str();
    const std::string text = out.str();
    EXPECT_NE(std::string::npos, text.find("scan requested: " + m_run->tree().path("films") + ";" +
                                           m_run->tree().path("more")))
        << text;
    EXPECT_NE(std::string::npos, text.find("[####################] 100%")) << text;
    EXPECT_EQ(4u, listed_files(4));
}

// Any local user can send a scan request: one naming a directory outside the configured seed
// and collect directories, or holding a control byte, is refused and scans nothing.
TEST_F(MonitorServiceTest, ScanRequestsOutsideTheConfiguredDirectoriesAreRefused) {
    m_run->tree().write("films/demo-1.bin", test::patterned_content(300000, 1));
    m_run->tree().write("elsewhere/secret.bin", test::patterned_content(300000, 2));
    start(kRequestedPassesOnly);
    ASSERT_EQ(1u, listed_files(1));
    const std::string films = m_run->tree().path("films");
    const std::string elsewhere = m_run->tree().path("elsewhere");
    struct Case {
        std::string dirs;
        const char* logged;
    };
    const char* const kOutside = "is no seed or collect directory nor inside one";
    const char* const kControl = "the directory text holds a control byte";
    const Case cases[] = {
        {elsewhere, kOutside},
        {films + "/../elsewhere", kOutside},
        {films + ";" + elsewhere, kOutside},
        {"/", kOutside},
        {films + "\n" + elsewhere, kControl},
        {films + std::string(1, '\0') + elsewhere, kControl},
    };
    MonitorLink link;
    ASSERT_TRUE(link.connected());
    for (const Case& c : cases) {
        ASSERT_TRUE(link.send(scan_dir_bytes(c.dirs)));
        C2SCommandPtr answer = link.receive();
        ASSERT_NE(nullptr, answer) << c.dirs;
        ASSERT_EQ("SCAN_DIR_RESP", answer->name());
        EXPECT_EQ(1, static_cast<const ScanDirResp&>(*answer).m_result) << c.dirs;
    }
    const std::string out = m_run->node().stdout_text();
    EXPECT_NE(std::string::npos, out.find(kOutside)) << out;
    EXPECT_NE(std::string::npos, out.find(kControl)) << out;
    EXPECT_EQ(0, wait_until_idle().stat);

    // A request of a configured directory still scans, and no refused one was taken up.
    m_run->tree().write("films/demo-2.bin", test::patterned_content(300000, 3));
    ASSERT_TRUE(link.send(scan_dir_bytes(films)));
    C2SCommandPtr answer = link.receive();
    ASSERT_NE(nullptr, answer);
    EXPECT_EQ(0, static_cast<const ScanDirResp&>(*answer).m_result);
    EXPECT_EQ(2u, listed_files(2));
    EXPECT_EQ(0, wait_until_idle().stat);
    EXPECT_EQ(2u, listed_files(2));
}

TEST_F(MonitorServiceTest, BodyLengthRules) {
    start();

    struct Case {
        const char* name;
        std::string bytes;
        const char* logged;  // null: answered
    };
    const Case cases[] = {
        // A GET_SCAN_RATE whose body is padded to the largest length taken.
        {"4096", le32(4096) + std::string("\x7D\x00", 2) + std::string(4094, 'x'), nullptr},
        {"4097", le32(4097), "recv wrong bodylen :4097"},
        {"0", le32(0), "too short for a type id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MonitorLink link;
        ASSERT_TRUE(link.connected());
        ASSERT_TRUE(link.send(c.bytes));
        if (c.logged == nullptr) {
            C2SCommandPtr answer = link.receive();
            ASSERT_NE(nullptr, answer);
            EXPECT_EQ("GET_SCAN_RATE_RESP", answer->name());
        } else {
            EXPECT_TRUE(link.closed_by_server());
            EXPECT_TRUE(m_run->node().wait_for_output(c.logged, kDeadline));
        }
    }
    EXPECT_TRUE(m_run->node().wait_for_output("removed now.", kDeadline));
    // The port still serves after all of them.
    MonitorClient client;
    ScanStatRecord record;
    EXPECT_TRUE(client.connect() && client.get_scan_rate(record)) << client.error();
}

// Any local user can connect; a connection that asks nothing gives its place back.
TEST_F(MonitorServiceTest, IdleConnectionIsClosedAfterTheReadTimeOut) {
    start("distserver.peer.read.timeout.ms=2000\n");
    MonitorLink idle;
    ASSERT_TRUE(idle.connected());
    EXPECT_TRUE(idle.closed_by_server());
    EXPECT_TRUE(m_run->node().wait_for_output(") timeout.", kDeadline));
}

TEST_F(MonitorServiceTest, TwoCommandsInOneReadAreAnsweredInOrder) {
    // The other event loop than the test above, which runs on the default one.
    start("distserver.event.mechanism=select\n");
    MonitorLink link;
    ASSERT_TRUE(link.connected());
    const std::string films = m_run->tree().path("films");
    const std::string scan_dir = le32(static_cast<uint32_t>(6 + films.size())) +
                                 std::string("\x7B\x00", 2) +
                                 le32(static_cast<uint32_t>(films.size())) + films;
    ASSERT_TRUE(link.send(kGetScanRate + scan_dir));
    C2SCommandPtr first = link.receive();
    C2SCommandPtr second = link.receive();
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    EXPECT_EQ("GET_SCAN_RATE_RESP", first->name());
    EXPECT_EQ("SCAN_DIR_RESP", second->name());
    EXPECT_TRUE(m_run->node().wait_for_output("get a scan dir cmd,scan dir:" + films, kDeadline));
}

}  // namespace
}  // namespace tarn
