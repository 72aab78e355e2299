// distnode follows its seed directories while it runs: a scan requested on the monitor port
// brings new files in, takes vanished ones out and identifies a changed file anew, and peers see
// the result on the upload port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "distctl/Distctl.h"
#include "distpeer/PeerConnection.h"
#include "distpeer/PeerDownload.h"
#include "distpeer/PeerWire.h"
#include "distserver/catalogue/FileUtil.h"
#include "monitorcommand/MonitorClient.h"
#include "support/DistnodeRun.h"
#include "support/DistnodeRunTest.h"
#include "support/TempDir.h"

namespace tarn {
namespace {

using namespace std::chrono;
using test::DistnodeRun;
using test::kRunUploadPort;
using test::SharedFile;

const auto kDeadline = seconds(30);

class CatalogueRescanTest : public test::DistnodeRunTest {
protected:
    void start(const std::string& extra_config = "") {
        // The test's own keys win. Passes come only when asked for.
        std::string why;
        ASSERT_TRUE(m_run->start(extra_config +
                                     "distserver.seedfile.index.sync.interval.seconds=3600\n" +
                                     test::kMediaFilesOnly,
                                 why))
            << why;
    }

    // SCAN_DIR on the monitor port; the server's result (0: a pass follows).
    int scan() {
        MonitorClient client;
        uint16_t result = 0xFFFF;
        EXPECT_TRUE(client.connect() && client.scan_dir({m_run->tree().path("films")}, result))
            << client.error();
        return result;
    }
    // Scans and waits for the merge whose summary ends with `summary`.
    void scan_until(const std::string& summary) {
        ASSERT_EQ(scan(), 0);
        ASSERT_TRUE(
            m_run->node().wait_for_output("after synchronize seedfile list, " + summary, kDeadline))
            << m_run->node().stdout_text();
    }

    std::string fetch(const SharedFile& f) {
        peer::DownloadOptions o;
        o.port = kRunUploadPort;
        std::memcpy(o.id, f.gcid, 20);
        o.size = f.content.size();
        o.packet = 65536;
        o.timeout_ms = 20000;
        const std::string path = m_run->tree().path("download");
        o.out_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        const peer::DownloadResult r = peer::download(o);
        ::close(o.out_fd);
        EXPECT_TRUE(r.ok) << r.error;
        return r.ok ? test::read_whole_file(path) : std::string();
    }

    std::unique_ptr<peer::PeerConnection> connect() const {
        auto c = std::make_unique<peer::PeerConnection>();
        std::string error;
        EXPECT_TRUE(c->connect("127.0.0.1", kRunUploadPort, 20000, error)) << error;
        return c;
    }
    static bool read_until(peer::PeerConnection& c, uint8_t id, peer::Frame& f) {
        while (c.read_frame(f) == 1) {
            if (f.id == id)
                return true;
        }
        return false;
    }
    // The HANDSHAKERESP result for a file named by size and GCID (-1: no answer).
    int handshake_result(uint64_t size, const uint8_t* gcid) {
        auto c = connect();
        peer::HandshakeParams hs;
        std::memcpy(hs.gcid, gcid, 20);
        hs.file_size = size;
        peer::Frame frame;
        peer::HandshakeResp resp;
        if (!c->send_all(
                peer::frame_p2p50(54, peer::kHandshakeId, peer::handshake_params(hs, 54), false)) ||
            !read_until(*c, peer::kHandshakeRespId, frame) ||
            !peer::parse_handshakeresp(frame, resp)) {
            return -1;
        }
        return resp.result;
    }

    // Polls a file of the tree until it holds `fragment`.
    bool wait_file_holds(const std::string& path, const std::string& fragment) {
        const auto until = steady_clock::now() + kDeadline;
        while (steady_clock::now() < until) {
            if (test::read_whole_file(path).find(fragment) != std::string::npos)
                return true;
            std::this_thread::sleep_for(milliseconds(50));
        }
        return false;
    }
};

TEST_F(CatalogueRescanTest, FilesAddedRemovedAndGrownFollowTheDisk) {
    SharedFile a = m_run->share("a.rmvb", 1000000, 1);
    // The list sheet names the file the directory scan finds too.
    m_run->tree().write("conf/seedfilelist", a.path + "\t0000\t0000\n");
    // Cleaning is on, but the catalogue stays far below its threshold.
    const std::string removal_list = std::string(40, 'A') + "-1000000\n";
    m_run->tree().write("dat/del_cidinfo.dat", removal_list);
    start("distserver.seedfile.list.index.conf.file=" + m_run->tree().path("conf/seedfilelist") +
          "\ndistserver.clean.files.enabled=1\n"
          "distserver.clean.files.size.threshold.mb=1000\n");
    ASSERT_EQ(fetch(a), a.content);

    // Added while running: downloadable after the pass; the file both sources name stays put
    // and keeps what was uploaded of it.
    const SharedFile b = m_run->share("b.rmvb", 1200000, 2);
    scan_until("0 files removed and 1 added, now list count is 2");
    EXPECT_EQ(fetch(b), b.content);
    EXPECT_EQ(test::read_whole_file(a.path), a.content);
    EXPECT_TRUE(
        wait_file_holds(FileUtil::side_file_path(m_run->tree().path("sysfile/"), a.path, ".idx"),
                        "total_p2p50_uploaded=1000000\n"));
    EXPECT_EQ(test::read_whole_file(m_run->tree().path("dat/del_cidinfo.dat")), removal_list);
    struct stat st;
    EXPECT_NE(0, ::stat(m_run->tree().path("dat/del_file.dat").c_str(), &st));
    EXPECT_NE(test::read_whole_file(m_run->tree().path("dat/seedfiles.dat")).find(b.path),
              std::string::npos);
    EXPECT_NE(test::read_whole_file(m_run->tree().path("stat/last_loaded_seedfiles")).find(b.path),
              std::string::npos);

    // Removed: gone for new peers.
    ASSERT_EQ(0, ::unlink(b.path.c_str()));
    scan_until("1 files removed and 0 added, now list count is 1");
    EXPECT_EQ(handshake_result(b.content.size(), b.gcid), 102);

    // Grown: identified anew; the old size and GCID name nothing any more.
    const SharedFile old_a = a;
    a.content += test::patterned_content(300000, 3);
    std::ofstream(a.path, std::ios::binary | std::ios::trunc) << a.content;
    ASSERT_TRUE(a.identify());
    scan_until("1 files removed and 1 added, now list count is 1");
    EXPECT_EQ(handshake_result(old_a.content.size(), old_a.gcid), 102);
    EXPECT_EQ(fetch(a), a.content);
}

TEST_F(CatalogueRescanTest, SessionOfARemovedFileIsClosedNotServedItsNeighbour) {
    // Two files of one size: when the first in catalogue order goes, the second takes its place.
    SharedFile x = m_run->share("x.rmvb", 1000000, 4);
    SharedFile y = m_run->share("y.rmvb", 1000000, 5);
    if (std::memcmp(x.cid, y.cid, 20) > 0)
        std::swap(x, y);
    start();
    auto c = connect();
    peer::HandshakeParams hs;
    std::memcpy(hs.gcid, x.gcid, 20);
    hs.file_size = x.content.size();
    peer::Frame frame;
    ASSERT_TRUE(c->send_all(
        peer::frame_p2p50(54, peer::kHandshakeId, peer::handshake_params(hs, 54), false)));
    ASSERT_TRUE(read_until(*c, peer::kHandshakeRespId, frame));
    ASSERT_TRUE(c->send_all(
        peer::frame_p2p50(54, peer::kInterestedId, peer::interested_params(1, 1024, 1000), false)));
    ASSERT_TRUE(read_until(*c, peer::kInterestedRespId, frame));

    ASSERT_EQ(0, ::unlink(x.path.c_str()));
    scan_until("1 files removed and 0 added, now list count is 1");
    ASSERT_TRUE(c->send_all(
        peer::frame_p2p50(54, peer::kRequestId, peer::request_params(0, 1000, 65536), false)));
    EXPECT_FALSE(read_until(*c, peer::kRequestRespId, frame))
        << "a request for the removed file was answered";
    EXPECT_EQ(fetch(y), y.content);
}

TEST_F(CatalogueRescanTest, DistctlScanFollowsThePassToTheEnd) {
    start();
    std::vector<SharedFile> films;
    for (uint32_t i = 0; i < 3; ++i)
        films.push_back(m_run->share("f" + std::to_string(i) + ".rmvb", 600000 + i, 10 + i));
    std::ostringstream out, err;
    EXPECT_EQ(0, distctl::run_distctl({"scan", m_run->tree().path("films")}, out, err, nullptr))
        << out.str() << err.str();
    // A short pass may end between two looks at the progress record, so the file counts are
    // not always seen; the end of the pass always is.
    EXPECT_NE(out.str().find("100%"), std::string::npos) << out.str();
    ASSERT_TRUE(m_run->node().wait_for_output(
        "after synchronize seedfile list, 0 files removed and 3 added, now list count is 3",
        kDeadline))
        << m_run->node().stdout_text();
    EXPECT_EQ(fetch(films[2]), films[2].content);
}

TEST_F(CatalogueRescanTest, IntervalOfZeroLeavesTheUpdaterIdle) {
    m_run->share("a.rmvb", 1000000, 6);
    start("distserver.seedfile.index.sync.interval.seconds=0\n");
    EXPECT_TRUE(m_run->node().wait_for_output(
        "filelist update interval is 0, so update handler will not run!", kDeadline));
    EXPECT_NE(scan(), 0);
    MonitorClient client;
    ScanStatRecord record;
    ASSERT_TRUE(client.connect() && client.get_scan_rate(record)) << client.error();
    EXPECT_EQ(record.stat, 0);
}

}  // namespace
}  // namespace tarn
