// distnode's admin port as the operator's tools see it: framing faults, commands cut into
// pieces or sent together, idle connections, the answers for unknown files, deliveries in parts
// and collections into the collect directory, and distctl against the running server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "admincommand/AdminCmdModifyFileStatus.h"
#include "admincommand/AdminCmdModifyResp.h"
#include "admincommand/AdminCmdQueryFileList.h"
#include "admincommand/AdminCmdQueryListResp.h"
#include "admincommand/AdminCmdReportPartFile.h"
#include "admincommand/AdminCmdReportPartFileResp.h"
#include "admincommand/AdminCommandIo.h"
#include "common/DynamicConfiguration.h"
#include "common/FileInfo.h"
#include "common/Text.h"
#include "distctl/Distctl.h"
#include "distpeer/PeerDownload.h"
#include "support/DistnodeRun.h"
#include "support/DistnodeRunTest.h"
#include "support/TempDir.h"

namespace tarn {
namespace {

using namespace std::chrono;
using test::DistnodeRun;
using test::kRunAdminPort;
using test::kRunUploadPort;
using test::SharedFile;

// Time limit in milliseconds for each exchange and for the wait in closed_by_server().
constexpr int kExchangeMs = 20000;
const auto kDeadline = seconds(30);

// Little-endian bytes of `v`, low byte first: 16385 (0x4001) gives 01 40 00 00.
std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// A frame header: version, magic, time, body length.
std::string header(uint32_t version, uint32_t magic, uint32_t body_length) {
    // Sixteen bytes with the time field always 0; each protocol case below changes one field of a
    // header the server accepts.
    return le32(version) + le32(magic) + le32(0) + le32(body_length);
}

// Encodes like the helper of the long-work tests: the buffer is sized by encoded_length() and then
// cut to the count encode() leaves in `length`.
std::string encoded(const AdminCommand& command) {
    std::string bytes(command.encoded_length(), '\0');
    uint32_t length = static_cast<uint32_t>(bytes.size());
    EXPECT_TRUE(command.encode(reinterpret_cast<uint8_t*>(bytes.data()), length));
    bytes.resize(length);
    return bytes;
}

// Computes the ids of an existing file of the tree; a failure is recorded and the half-filled
// SharedFile is still returned.
SharedFile identify(const std::string& path) {
    SharedFile f;
    f.path = path;
    EXPECT_TRUE(f.identify()) << path;
    return f;
}

// One connection to the admin port.
class AdminLink {
public:
    bool connected() const { return m_link.connected(); }
    bool send(const std::string& bytes) { return m_link.send(bytes); }
    // receive() only reads, for tests that sent raw bytes; exchange() sends the command and then
    // waits for its answer.
    AdminCommandPtr receive() { return AdminCommandIo::receive_command(m_link.fd(), kExchangeMs); }
    AdminCommandPtr exchange(const AdminCommand& command) {
        return AdminCommandIo::send_command(m_link.fd(), command, kExchangeMs);
    }
    // True when the server ends the connection without sending anything within kExchangeMs.
    bool closed_by_server() { return m_link.ended_without_answer(kExchangeMs); }

private:
    // Each AdminLink opens its own connection when it is constructed.
    test::RawLink m_link{kRunAdminPort};
};

// Typed view of an answer, or nullptr when there is none or its type id differs; the pointer does
// not own the command and lives only as long as `command`.
template <typename T>
T* as(const AdminCommandPtr& command, uint16_t type) {
    if (!command || command->type_id() != type)
        return nullptr;
    return static_cast<T*>(command.get());
}
// The answer must outlive the pointer: a temporary would be gone at the end of the statement.
template <typename T>
T* as(AdminCommandPtr&& command, uint16_t type) = delete;

// Kinds seen in these tests: 1 lists the seeds, 2 the candidates and 3 everything, part files
// included.
std::unique_ptr<AdminCmdQueryFileList> list_query(uint8_t by_what) {
    auto q = std::make_unique<AdminCmdQueryFileList>();
    q->m_by_what = by_what;
    return q;
}

class AdminServiceTest : public test::DistnodeRunTest {
protected:
    // Two demo files of 300000 and 400000 bytes are found at start, and pub/ exists with only
    // .keep in it; many checks below count on exactly these.
    void SetUp() override {
        DistnodeRunTest::SetUp();
        if (IsSkipped())
            return;
        m_demo = {m_run->tree().write("films/demo-1.bin", test::patterned_content(300000, 1)),
                  m_run->tree().write("films/demo-2.bin", test::patterned_content(400000, 2))};
        m_run->tree().write("pub/.keep", "");
    }

    // Every start names pub/ as the collect directory and sets a read time-out of 3000 ms;
    // `extra_config` comes after these keys.
    void start(const std::string& extra_config = "") {
        std::string why;
        ASSERT_TRUE(
            m_run->start("distserver.seedfile.collect.pub.dir.list=" + m_run->tree().path("pub") +
                             "\ndistserver.peer.read.timeout.ms=3000\n" + extra_config,
                         why))
            << why;
    }

    // One query of kind `by_what` on a fresh connection; a missing or wrong answer is recorded and
    // gives an empty list.
    std::vector<AdminQueryListItem> list(uint8_t by_what = 3) {
        AdminLink link;
        AdminCommandPtr answer = link.exchange(*list_query(by_what));
        auto* resp = as<AdminCmdQueryListResp>(answer, kAdminQueryListResp);
        EXPECT_NE(nullptr, resp);
        return resp != nullptr ? resp->m_items : std::vector<AdminQueryListItem>{};
    }

    // The tests pair the state and ratio as 0/33 for a delivery under way, 1/99 for one that ended
    // short, 1/100 for a complete file and 2/0 for an abandoned one. Each report carries the
    // single block range {0, 100000} and its own connection; -99 means no answer of the right
    // type.
    int32_t report(uint8_t stat, uint8_t ratio, const std::string& path, uint64_t size,
                   const SharedFile& ids) {
        AdminCmdReportPartFile r;
        r.m_stat = stat;
        r.m_down_ratio = ratio;
        r.m_filepath = path;
        r.m_filesize = size;
        std::memcpy(r.m_cid, ids.cid, 20);
        std::memcpy(r.m_gcid, ids.gcid, 20);
        r.m_ranges.push_back(BlockRange{0, 100000});
        AdminLink link;
        AdminCommandPtr answer = link.exchange(r);
        auto* resp = as<AdminCmdReportPartFileResp>(answer, kAdminReportPartFileResp);
        EXPECT_NE(nullptr, resp);
        return resp != nullptr ? static_cast<int32_t>(resp->m_result) : -99;
    }

    std::vector<std::string> m_demo;
};

TEST_F(AdminServiceTest, ProtocolViolationsCloseTheConnection) {
    start();
    struct Case {
        const char* name;
        std::string bytes;
        const char* logged;
    };
    // All cases keep version 10 and the magic below except the field under test; in the last one
    // the two body bytes 63 00 read as type id 99, and the bad magic 0x12345678 is logged as
    // 305419896.
    const Case cases[] = {
        {"version 11", header(11, 0x4C27D9E5u, 10), "!! invalid admin protocol version: 11"},
        {"bad magic", header(10, 0x12345678u, 10), "invalid magic number: 305419896"},
        {"body length 0", header(10, 0x4C27D9E5u, 0), "!! invalid command body length: 0"},
        {"body length 16385", header(10, 0x4C27D9E5u, 16385),
         "!! invalid command body length: 16385"},
        {"unknown type id", header(10, 0x4C27D9E5u, 2) + std::string("\x63\x00", 2),
         "unexpected cmd typeid: 99"},
    };
    // A fresh connection per case, since each fault must close the one it came on.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdminLink link;
        ASSERT_TRUE(link.connected());
        ASSERT_TRUE(link.send(c.bytes));
        EXPECT_TRUE(link.closed_by_server());
        EXPECT_TRUE(m_run->node().wait_for_output(c.logged, kDeadline));
    }
    // The port still serves after all of them.
    EXPECT_EQ(2u, list().size());
}

TEST_F(AdminServiceTest, CommandsCutIntoPiecesOrSentTogetherAreAllAnswered) {
    start();
    const std::string query = encoded(*list_query(3));
    {
        AdminLink link;
        // One send per byte makes the server gather a single frame over many reads before it
        // answers.
        for (char byte : query) {
            ASSERT_TRUE(link.send(std::string(1, byte)));
        }
        AdminCommandPtr answer = link.receive();
        auto* resp = as<AdminCmdQueryListResp>(answer, kAdminQueryListResp);
        ASSERT_NE(nullptr, resp);
        EXPECT_EQ(0u, resp->m_result);
        EXPECT_EQ(2u, resp->m_items.size());
    }
    {
        AdminLink link;
        // Two frames in one send; the answers come back in the order of the queries, seeds first.
        ASSERT_TRUE(link.send(encoded(*list_query(1)) + encoded(*list_query(2))));
        AdminCommandPtr first = link.receive();
        AdminCommandPtr second = link.receive();
        auto* seeds = as<AdminCmdQueryListResp>(first, kAdminQueryListResp);
        auto* candidates = as<AdminCmdQueryListResp>(second, kAdminQueryListResp);
        ASSERT_NE(nullptr, seeds);
        ASSERT_NE(nullptr, candidates);
        EXPECT_EQ(2u, seeds->m_items.size());
        EXPECT_EQ(0u, candidates->m_items.size());
    }
}

TEST_F(AdminServiceTest, IdleConnectionIsClosedAfterTheReadTimeOut) {
    start();
    // Nothing is ever sent: the server must end the connection on its own, log the time-out and
    // remove the connection.
    AdminLink link;
    ASSERT_TRUE(link.connected());
    EXPECT_TRUE(link.closed_by_server());
    EXPECT_TRUE(m_run->node().wait_for_output(") timeout.", kDeadline));
    EXPECT_TRUE(m_run->node().wait_for_output("removed now.", kDeadline));
}

TEST_F(AdminServiceTest, UnknownFilesAndInvalidQueriesAreAnsweredWithTheirResults) {
    start();
    AdminLink link;
    AdminCmdModifyFileStatus modify;
    // Only the first cid byte is set, so the status change names a file the server does not know
    // and gets result 1.
    modify.m_cid[0] = 0x77;
    modify.m_filesize = 300000;
    modify.m_type = 2;
    AdminCommandPtr modify_answer = link.exchange(modify);
    auto* modified = as<AdminCmdModifyResp>(modify_answer, kAdminModifyStatusResp);
    ASSERT_NE(nullptr, modified);
    EXPECT_EQ(1u, modified->m_result);
    // No ".conf" file may appear outside a directory named conf, so a change for an unknown file
    // writes no settings file.
    for (const auto& e : std::filesystem::recursive_directory_iterator(m_run->tree().root()))
        EXPECT_FALSE(ends_with(e.path().string(), ".conf") &&
                     e.path().parent_path().filename() != "conf")
            << e.path();

    AdminCmdQueryFileList one;
    // A one-file query of kind 0 with size 0 is invalid, answered with result 1 and no items.
    one.m_by_what = 0;
    one.m_filesize = 0;
    AdminCommandPtr answer = link.exchange(one);
    auto* resp = as<AdminCmdQueryListResp>(answer, kAdminQueryListResp);
    ASSERT_NE(nullptr, resp);
    EXPECT_EQ(1u, resp->m_result);
    EXPECT_TRUE(resp->m_items.empty());
}

TEST_F(AdminServiceTest, PartFileIsServedWhileDeliveredAndRemovedWhenTheDeliveryFails) {
    // The setting lets peers download a file whose delivery is still under way.
    start("distserver.upload.unfinished=1\n");
    const std::string whole = test::patterned_content(333333, 7);
    const std::string path = m_run->tree().path("films/incoming/film.rmvb");
    // The part file beside the target holds only the first 100000 of 333333 bytes.
    const std::string td =
        m_run->tree().write("films/incoming/film.rmvb.td", whole.substr(0, 100000));
    SharedFile ids;
    ids.cid[0] = 0xC1;
    ids.gcid[0] = 0x61;
    // State 0 at 33 percent registers the part file, so the full list grows from two items to
    // three.
    ASSERT_EQ(0, report(0, 33, path, whole.size(), ids));
    EXPECT_EQ(3u, list().size());

    // A peer gets what has been written so far.
    peer::DownloadOptions o;
    o.port = kRunUploadPort;
    std::memcpy(o.id, ids.gcid, 20);
    o.size = whole.size();
    // The short time-out ends the download once the server has no more data for it, after the
    // 100000 bytes written so far.
    o.timeout_ms = 3000;
    const std::string out = m_run->tree().path("part.out");
    o.out_fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    const peer::DownloadResult r = peer::download(o);
    ::close(o.out_fd);
    EXPECT_EQ(0, r.handshake_result) << r.error;
    EXPECT_EQ(100000u, r.bytes) << r.error;
    EXPECT_EQ(whole.substr(0, 100000), test::read_whole_file(out).substr(0, 100000));

    // Ended at 99 percent: no complete file, so the part file and its record go.
    EXPECT_EQ(0, report(1, 99, path, whole.size(), ids));
    EXPECT_FALSE(file_exists(td));
    EXPECT_EQ(2u, list().size()) << "the demo files only";
}

// A NUL cuts a path short where the file system reads it: "demo-1.bin\0" with ".td" appended
// would name demo-1.bin itself. Paths with control bytes are refused before anything is done.
TEST_F(AdminServiceTest, PathsWithControlBytesAreRefusedAndTouchNoFile) {
    start();
    const std::string nul(1, '\0');
    SharedFile unknown;
    unknown.cid[0] = 0xC2;
    unknown.gcid[0] = 0x62;
    const SharedFile demo2 = identify(m_demo[1]);
    // Abandoning an unknown part file, and collecting a complete one.
    EXPECT_EQ(-1, report(2, 0, m_demo[0] + nul, 300000, unknown));
    EXPECT_EQ(-1, report(1, 100, m_demo[1] + nul, 400000, demo2));
    EXPECT_EQ(-1, report(2, 0, m_demo[0] + "\n", 300000, unknown));

    AdminCmdQueryFileList by_path;
    by_path.m_by_what = AdminCmdQueryFileList::kOneFile;
    by_path.m_filesize = 300000;
    by_path.m_cid[0] = 0xC2;
    by_path.m_filepath = m_demo[0] + nul;
    AdminLink link;
    AdminCommandPtr answer = link.exchange(by_path);
    auto* resp = as<AdminCmdQueryListResp>(answer, kAdminQueryListResp);
    ASSERT_NE(nullptr, resp);
    // The by-path query with a NUL is refused too: result -1, seen as an unsigned 32-bit value.
    EXPECT_EQ(static_cast<uint32_t>(-1), resp->m_result);

    EXPECT_EQ(test::patterned_content(300000, 1), test::read_whole_file(m_demo[0]));
    EXPECT_EQ(test::patterned_content(400000, 2), test::read_whole_file(m_demo[1]));
    // Exactly one entry in pub/, that is .keep, proves nothing was collected.
    EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(m_run->tree().path("pub")),
                               std::filesystem::directory_iterator()))
        << "nothing collected beside pub/.keep";
    EXPECT_EQ(2u, list().size());
    EXPECT_TRUE(
        m_run->node().wait_for_output("its path holds the control byte 0 at offset", kDeadline));
}

TEST_F(AdminServiceTest, CompleteFilesAreCollectedByCidIntoDividedDirectories) {
    // Collected files are named by cid and put into numbered subdirectories chosen by size modulo
    // the 50 set here.
    start(
        "distserver.named.bycid=1\n"
        "distserver.usedividedir.flag=1\n"
        "distserver.speed.filedir.num=50\n");
    // 300000 and 300050 both leave 0 modulo 50.
    const std::string a =
        m_run->tree().write("films/incoming/a.rmvb", test::patterned_content(300000, 11));
    const std::string b =
        m_run->tree().write("films/incoming/b.rmvb", test::patterned_content(300050, 12));
    const SharedFile ida = identify(a);
    const SharedFile idb = identify(b);
    // The collected names are the cids as hex, 40 characters each.
    const std::string name_a = hex_encode(ida.cid, 20);
    const std::string name_b = hex_encode(idb.cid, 20);
    // Another file already has the first name.
    m_run->tree().write("pub/divide_part_0/" + name_a, "older");

    EXPECT_EQ(0, report(1, 100, a, 300000, ida));
    EXPECT_EQ(0, report(1, 100, b, 300050, idb));
    EXPECT_EQ(test::patterned_content(300000, 11),
              test::read_whole_file(m_run->tree().path("pub/divide_part_0/" + name_a + "1")));
    EXPECT_EQ(test::patterned_content(300050, 12),
              test::read_whole_file(m_run->tree().path("pub/divide_part_0/" + name_b)));
    EXPECT_EQ("older", test::read_whole_file(m_run->tree().path("pub/divide_part_0/" + name_a)));
    EXPECT_FALSE(file_exists(a));
    // Each collected file is handed to the hub reporting once.
    const std::string added = "ReportPeerRcThread::add_file,added a task.";
    ASSERT_TRUE(m_run->node().wait_for_output(added, kDeadline));
    const std::string log = m_run->node().stdout_text();
    // The second occurrence is also the last one, so the line was logged exactly twice; with only
    // one, find returns npos and the check fails.
    EXPECT_EQ(log.rfind(added), log.find(added, log.find(added) + 1)) << "exactly two";

    int found = 0;
    for (const AdminQueryListItem& item : list(1)) {
        if (std::memcmp(item.cid, ida.cid, 20) == 0) {
            ++found;
            EXPECT_EQ(0u, item.address.find("http://127.0.0.1/" + name_a + "1?")) << item.address;
        }
        if (std::memcmp(item.cid, idb.cid, 20) == 0)
            ++found;
    }
    EXPECT_EQ(2, found);

    // Peers get the collected file from its new place.
    peer::DownloadOptions o;
    o.port = kRunUploadPort;
    std::memcpy(o.id, ida.gcid, 20);
    o.size = 300000;
    o.timeout_ms = 20000;
    const std::string out = m_run->tree().path("a.out");
    o.out_fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    const peer::DownloadResult r = peer::download(o);
    ::close(o.out_fd);
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(test::patterned_content(300000, 11), test::read_whole_file(out));
}

TEST_F(AdminServiceTest, DistctlListsTheFilesAndStatusChangesWhatListShows) {
    start();
    // Runs distctl in the test process against the server's admin port, which is put in front of
    // the arguments; `out` holds stdout and stderr together, and the exit code is returned.
    auto distctl = [](std::vector<std::string> args, std::string& out) {
        args.insert(args.begin(), {"--port", std::to_string(kRunAdminPort)});
        std::ostringstream o, e;
        const int rc = distctl::run_distctl(args, o, e, nullptr);
        out = o.str() + e.str();
        return rc;
    };
    std::string out;
    ASSERT_EQ(0, distctl({"list"}, out)) << out;
    const SharedFile one = identify(m_demo[0]);
    const std::string cid = hex_encode(one.cid, 20);
    EXPECT_NE(std::string::npos, out.find(cid)) << out;
    EXPECT_NE(std::string::npos, out.find(hex_encode(identify(m_demo[1]).cid, 20))) << out;
    EXPECT_NE(std::string::npos, out.find("2 files: 2 seed")) << out;
    EXPECT_NE(std::string::npos, out.find("demo-1.bin?fid=")) << out;
    // No file has type 4 before the status change below.
    EXPECT_EQ(std::string::npos, out.find("srcid=4")) << out;

    ASSERT_EQ(0, distctl({"status", cid, "300000", "--type", "4", "--priority", "1", "--start", "0",
                          "--stop", "0", "--min-speed", "0"},
                         out))
        << out;
    ASSERT_EQ(0, distctl({"--json", "list", "--seed"}, out)) << out;
    EXPECT_NE(std::string::npos, out.find("demo-1.bin?fid=")) << out;
    EXPECT_NE(std::string::npos, out.find("srcid=4")) << out;
    // The type is also written to the demo file's settings file, found at the path
    // DynamicConfiguration::normalize gives.
    EXPECT_NE(std::string::npos, test::read_whole_file(DynamicConfiguration::normalize(m_demo[0]))
                                     .find("distfiles.pub.file.type=4"));

    // A later change of one setting keeps the others.
    ASSERT_EQ(0, distctl({"status", cid, "300000", "--priority", "2", "--path", m_demo[0]}, out))
        << out;
    ASSERT_EQ(0, distctl({"--json", "list", "--seed"}, out)) << out;
    EXPECT_NE(std::string::npos, out.find("srcid=4")) << out;
    const std::string conf = test::read_whole_file(DynamicConfiguration::normalize(m_demo[0]));
    EXPECT_NE(std::string::npos, conf.find("distfiles.pub.priority=2")) << conf;
    EXPECT_NE(std::string::npos, conf.find("distfiles.pub.file.type=4")) << conf;

    // A file in service is not deleted, and delete says so.
    EXPECT_EQ(2, distctl({"delete", cid, "300000"}, out)) << out;
    EXPECT_NE(std::string::npos, out.find("is still in service")) << out;
    ASSERT_EQ(0, distctl({"list", "--seed"}, out)) << out;
    EXPECT_NE(std::string::npos, out.find(cid)) << out;

    // Exit code 1 with "the server knows no file" when the status change names no known file.
    EXPECT_EQ(1, distctl({"status", std::string(40, '0'), "300000", "--type", "1"}, out)) << out;
    EXPECT_NE(std::string::npos, out.find("the server knows no file")) << out;
}

}  // namespace
}  // namespace tarn
