// The admin port's slow work seen from outside: a QUERYLIST that reads a large file while peers
// and other admin clients are served, a ReportPartFile that names a directory, and a stop while
// the file mover copies gigabytes with more moves queued.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admincommand/AdminCmdQueryFileList.h"
#include "admincommand/AdminCmdQueryListResp.h"
#include "admincommand/AdminCmdReportPartFile.h"
#include "admincommand/AdminCmdReportPartFileResp.h"
#include "admincommand/AdminCommandIo.h"
#include "common/FileInfo.h"
#include "distpeer/PeerDownload.h"
#include "support/CatalogueTestSupport.h"
#include "support/DistnodeRun.h"
#include "support/DistnodeRunTest.h"
#include "support/OperatedNode.h"
#include "support/TempDir.h"

namespace tarn {
namespace {

using namespace std::chrono;
using test::DistnodeRun;
using test::kRunAdminPort;
using test::kRunUploadPort;
using test::query_by_path;
using test::RawLink;
using test::SharedFile;

// Time limit in milliseconds for each admin exchange and for the peer download in these tests.
constexpr int kExchangeMs = 30000;

// Serializes a command into the bytes it would put on the wire: the buffer is sized by
// encoded_length(), encode() gets that capacity in `length` and leaves the written count there,
// and the string is cut to that count. A failed encode is recorded as a test failure, but the
// bytes are still returned.
std::string encoded(const AdminCommand& command) {
    std::string bytes(command.encoded_length(), '\0');
    uint32_t length = static_cast<uint32_t>(bytes.size());
    EXPECT_TRUE(command.encode(reinterpret_cast<uint8_t*>(bytes.data()), length));
    bytes.resize(length);
    return bytes;
}

// Builds the report of a finished delivery (state 1, ratio 100) with ids made from `tag`: the cid
// bytes are the tag and the gcid bytes its complement, so tag 0x41 gives cid bytes 0x41 and gcid
// bytes 0xBE. A different tag per call keeps the reported files apart.
AdminCmdReportPartFile complete_delivery(const std::string& path, uint64_t size, uint8_t tag) {
    AdminCmdReportPartFile r;
    r.m_stat = 1;
    r.m_down_ratio = 100;
    r.m_filepath = path;
    r.m_filesize = size;
    std::memset(r.m_cid, tag, sizeof r.m_cid);
    std::memset(r.m_gcid, tag ^ 0xFF, sizeof r.m_gcid);
    return r;
}

// Zero-timeout poll that reads nothing: true as soon as data, an end or an error is pending on the
// link, and also when poll itself fails (-1). A later receive still gets the whole answer.
bool answered_yet(const RawLink& link) {
    pollfd p{link.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) != 0;
}

// The one item of a QUERYLIST answer read from `link`; status 0 when none came.
uint8_t item_status(const RawLink& link) {
    // The wait of 300000 ms is ten times kExchangeMs and leaves room for the read of the large
    // file that stands behind this answer.
    AdminCommandPtr answer = AdminCommandIo::receive_command(link.fd(), 300000);
    if (!answer || answer->type_id() != kAdminQueryListResp)
        return 0;
    // The cast is valid only because the type was checked just above.
    const auto& resp = static_cast<const AdminCmdQueryListResp&>(*answer);
    // An answer with any item count other than one gives 0, the same as no answer.
    return resp.m_items.size() == 1 ? resp.m_items[0].status : 0;
}

// Sends one report on a fresh connection and returns the server's result, or -99 when no answer or
// an answer of another type came back.
int32_t report(const AdminCmdReportPartFile& r) {
    RawLink link(kRunAdminPort);
    AdminCommandPtr answer = AdminCommandIo::send_command(link.fd(), r, kExchangeMs);
    if (!answer || answer->type_id() != kAdminReportPartFileResp)
        return -99;
    return static_cast<int32_t>(static_cast<AdminCmdReportPartFileResp&>(*answer).m_result);
}

// File names (not full paths) of the direct entries of `dir`, in the iterator's unspecified order,
// so only empty or one-element results are compared; a missing directory throws.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    return names;
}

class AdminLongWorkTest : public test::DistnodeRunTest {
protected:
    void start(const std::string& extra) {
        std::string why;
        // No file list pass: the files a test makes while the server runs stay unknown to it.
        ASSERT_TRUE(
            m_run->start("distserver.seedfile.index.sync.interval.seconds=0\n" + extra, why))
            << why;
    }
    // films("") names the films directory itself, which the directory test reports as a path.
    std::string films(const std::string& name) { return m_run->tree().path("films/" + name); }
};

// Three clients ask about one 4 GiB file the catalogue does not know; the server must read it only
// once and keep serving peers and other admin clients while it does.
TEST_F(AdminLongWorkTest, FileReadForAQueryDoesNotHoldUpPeersOrOtherClients) {
    const SharedFile& served = m_run->share("served.rmvb", 300000, 3);
    start("");
    // A film the catalogue does not know, with a ".md5" file that does not match it.
    const uint64_t size = 4ull << 30;
    // 4ull << 30 is 4294967296 bytes, enough that the read is still running when the peer download
    // and the list below are done.
    const std::string big = test::make_sparse_file(films("big.rmvb"), size, "big");
    // A digest of 32 zeros does not match the film, so the server computes the MD5 itself, and the
    // log line awaited below says so.
    m_run->tree().write("films/big.rmvb.md5", std::string(32, '0') + "  big.rmvb\n");

    // Both connections are open before any query is sent.
    RawLink first(kRunAdminPort);
    RawLink second(kRunAdminPort);
    ASSERT_TRUE(first.send(encoded(query_by_path(big, size))));
    // Waiting for this line makes the second query arrive while the first read is under way.
    ASSERT_TRUE(m_run->node().wait_for_output("computing its MD5.", seconds(30)));
    // The same file named another way shares the check under way; a client that leaves before
    // the answer harms nobody.
    const std::string shared = "is running already, shared.";
    // "./big.rmvb" differs from `big` as text but names the same file; the "shared" line shows the
    // server matched the two.
    ASSERT_TRUE(second.send(encoded(query_by_path(films("./big.rmvb"), size))));
    ASSERT_TRUE(m_run->node().wait_for_output(shared, seconds(30)));
    {
        RawLink leaving(kRunAdminPort);
        ASSERT_TRUE(leaving.send(encoded(query_by_path(big, size))));
        // True once the shared line has appeared twice: the first and last find differ only with
        // two or more copies, and with none both are npos.
        auto shares = [this, &shared] {
            const std::string log = m_run->node().stdout_text();
            return log.find(shared) != log.rfind(shared);
        };
        const auto deadline = steady_clock::now() + seconds(30);
        while (!shares() && steady_clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(10));
        // The leaving link is closed at the end of this block, before its answer is sent.
        ASSERT_TRUE(shares());
    }

    // A peer hand-shakes and downloads, and another admin client lists the catalogue, while
    // the file is read.
    peer::DownloadOptions o;
    o.port = kRunUploadPort;
    std::memcpy(o.id, served.gcid, 20);
    o.size = served.size;
    o.timeout_ms = kExchangeMs;
    // The download runs while the 4 GiB read is still in progress, so its success shows the upload
    // port is not held up by it.
    const peer::DownloadResult r = peer::download(o);
    EXPECT_EQ(0, r.handshake_result) << r.error;
    EXPECT_TRUE(r.ok) << r.error;
    AdminCmdQueryFileList list;
    // Kind 1 lists the seeds; only served.rmvb counts, as big.rmvb is never added to the catalogue
    // without a file list pass.
    list.m_by_what = 1;
    RawLink other(kRunAdminPort);
    AdminCommandPtr listed = AdminCommandIo::send_command(other.fd(), list, kExchangeMs);
    ASSERT_NE(nullptr, listed);
    EXPECT_EQ(1u, static_cast<AdminCmdQueryListResp&>(*listed).m_items.size());
    // Checked after the other work, so the first query must still be pending at this point.
    EXPECT_FALSE(answered_yet(first)) << "the check of 4 GiB is still running";

    EXPECT_EQ(AdminQueryListItem::kOnDisk, item_status(first));
    EXPECT_EQ(AdminQueryListItem::kOnDisk, item_status(second));
    RawLink after(kRunAdminPort);
    // A client that comes after the read is served as well.
    EXPECT_NE(nullptr, AdminCommandIo::send_command(after.fd(), list, kExchangeMs));
    EXPECT_TRUE(m_run->node().running());
    const std::string log = m_run->node().stdout_text();
    // find equal to rfind means the line was logged once, so both queries used one read.
    EXPECT_EQ(log.find("computing its MD5."), log.rfind("computing its MD5."))
        << "one read of the file for both";
}

// Each path names a directory: a trailing slash, none, or the collect directory; every report must
// get -1 and leave the files and pub/ as they were.
TEST_F(AdminLongWorkTest, DeliveryNamingADirectoryMovesNothing) {
    m_run->share("kept.rmvb", 300000, 4);
    const std::string inner = m_run->tree().write("films/incoming/inner.rmvb", "inner");
    m_run->tree().write("pub/.keep", "");
    start("distserver.seedfile.collect.pub.dir.list=" + m_run->tree().path("pub") + "\n");

    for (const std::string& path : {films(""), m_run->tree().path("films"), films("incoming"),
                                    films("incoming/"), m_run->tree().path("pub/")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(-1, report(complete_delivery(path, 300000, 0x31)));
    }
    EXPECT_TRUE(file_exists(films("kept.rmvb")));
    EXPECT_EQ("inner", m_run->tree().read("films/incoming/inner.rmvb"));
    EXPECT_EQ(std::vector<std::string>{".keep"}, entries(m_run->tree().path("pub")));
    EXPECT_TRUE(m_run->node().wait_for_output("it names a directory, not a file.", seconds(5)));
}

TEST_F(AdminLongWorkTest, StopEndsALongCopyAndDropsTheQueuedMoves) {
    // The collect directory on another file system makes every collection a copy.
    struct stat shm, here;
    // The skip comes when either stat fails or both paths share a device, since then a move would
    // be a rename and not a copy.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(m_run->tree().root().c_str(), &here) != 0 ||
        shm.st_dev == here.st_dev) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    test::TempDir unique;  // only for a unique name
    // The TempDir only supplies a unique base name; the collect directory is made under /dev/shm
    // and removed by Cleanup when the test ends, pass or fail.
    const std::string pub = "/dev/shm/" + base_name(unique.path());
    std::filesystem::create_directories(pub);
    struct Cleanup {
        std::string dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{pub};
    start("distserver.seedfile.collect.pub.dir.list=" + pub + "\n");
    // 10ull << 30 is 10737418240 bytes per source, so the first copy is still running when stop is
    // called.
    const uint64_t big = 10ull << 30;
    const std::vector<std::string> sources = {
        test::make_sparse_file(films("incoming/first.rmvb"), big, "first"),
        test::make_sparse_file(films("incoming/second.rmvb"), big, "second"),
        test::make_sparse_file(films("incoming/third.rmvb"), 300000, "third")};

    uint8_t tag = 0x40;
    for (const std::string& source : sources) {
        // ++tag gives the three reports tags 0x41, 0x42 and 0x43, and with them different ids.
        ASSERT_EQ(0, report(complete_delivery(source, std::filesystem::file_size(source), ++tag)))
            << m_run->node().stdout_text();
    }
    // The first copy is under way once its partial destination holds data.
    auto copying = [&pub] {
        for (const auto& e : std::filesystem::directory_iterator(pub)) {
            std::error_code ec;
            // file_size with an error code does not throw when an entry vanishes between listing
            // and sizing; an error counts as no data.
            if (std::filesystem::file_size(e.path(), ec) > 0 && !ec)
                return true;
        }
        return false;
    };
    const auto deadline = steady_clock::now() + seconds(60);
    while (!copying() && steady_clock::now() < deadline)
        std::this_thread::sleep_for(milliseconds(5));
    ASSERT_TRUE(copying());

    // Stop must end the running copy and the two queued moves; the sources keep their full sizes
    // below, so nothing was moved.
    EXPECT_EQ(0, m_run->stop(seconds(60)));
    EXPECT_TRUE(entries(pub).empty()) << "neither the partial copy nor a queued destination";
    EXPECT_EQ(big, std::filesystem::file_size(sources[0]));
    EXPECT_EQ(big, std::filesystem::file_size(sources[1]));
    EXPECT_EQ(300000u, std::filesystem::file_size(sources[2]));
    EXPECT_NE(std::string::npos,
              m_run->node().stdout_text().find("MvFileThread stopped while copying"));
}

}  // namespace
}  // namespace tarn
