/*
 * Drives a running node from outside. exchange opens a new loopback TCP connection to the admin
 * port for each command, and listed and modify_status are built on it. distctl_run calls distctl
 * in-process against the same port, and outcome downloads through the upload port into a file of
 * the runtime tree, then compares the bytes. OperatedNodeTest counts the passes it has asked for
 * and matches that count against lines in the node's standard output. TwoAddressTest adds two
 * loopback addresses so that admin connections can come from a chosen source.
 */
#include "support/OperatedNode.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "admincommand/AdminCmdModifyFileStatus.h"
#include "admincommand/AdminCommandIo.h"
#include "admincommand/AdminProtocol.h"
#include "distctl/Distctl.h"
#include "distpeer/PeerDownload.h"
#include "monitorcommand/MonitorClient.h"

namespace tarn::test {

using namespace std::chrono;

// Each search starts one past the last match, so overlapping matches count: "aa" stands twice in
// "aaa".
size_t count_of(const std::string& text, const std::string& fragment) {
    size_t n = 0;
    for (size_t at = text.find(fragment); at != std::string::npos;
         at = text.find(fragment, at + 1)) {
        ++n;
    }
    return n;
}

AdminCommandPtr exchange(const AdminCommand& command, int timeout_ms) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kRunAdminPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    AdminCommandPtr answer;
    // A refused connection leaves answer null, the same as no answer, so callers cannot tell the
    // two apart.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        answer = AdminCommandIo::send_command(fd, command, timeout_ms);
    ::close(fd);
    return answer;
}

AdminQueryListItem listed(const SharedFile& f) {
    AdminCmdQueryFileList q;
    q.m_by_what = AdminCmdQueryFileList::kOneFile;
    std::memcpy(q.m_cid, f.cid, 20);
    q.m_filesize = f.size;
    const AdminCommandPtr answer = exchange(q);
    AdminQueryListItem item;
    // Another answer type, or any count of items but one, leaves the default item.
    if (answer && answer->type_id() == kAdminQueryListResp) {
        const auto& items = static_cast<const AdminCmdQueryListResp&>(*answer).m_items;
        if (items.size() == 1)
            item = items[0];
    }
    return item;
}

bool modify_status(const SharedFile& f, uint8_t priority, int timeout_ms) {
    AdminCmdModifyFileStatus m;
    std::memcpy(m.m_cid, f.cid, 20);
    m.m_filesize = f.size;
    m.m_priority = priority;
    // Any answer counts, whatever result it carries.
    return exchange(m, timeout_ms) != nullptr;
}

AdminCmdQueryFileList query_by_path(const std::string& path, uint64_t size) {
    AdminCmdQueryFileList q;
    q.m_by_what = 0;
    q.m_filesize = size;
    // The CID is filled with one repeated byte, so a node that looks the file up by CID instead of
    // by path would not find it.
    std::memset(q.m_cid, 0x5A, sizeof q.m_cid);
    q.m_filepath = path;
    return q;
}

int distctl_run(std::vector<std::string> args, std::string& said) {
    // Put first, so every run goes to this test's admin port.
    args.insert(args.begin(), {"--port", std::to_string(kRunAdminPort)});
    std::ostringstream out, err;
    const int rc = distctl::run_distctl(args, out, err, nullptr);
    // Standard output comes first and error after it, so the order in which lines were printed
    // between the two is lost.
    said = out.str() + err.str();
    return rc;
}

std::string outcome(DistnodeRun& run, const SharedFile& f, bool p2p40) {
    peer::DownloadOptions o;
    o.port = kRunUploadPort;
    o.p2p40 = p2p40;
    // GET names the file by its CID and REQUEST by its GCID.
    std::memcpy(o.id, p2p40 ? f.cid : f.gcid, 20);
    o.size = f.size;
    o.packet = 65536;
    o.timeout_ms = 20000;
    const std::string out = run.tree().path("download");
    // Truncated on each call, so bytes from an earlier download never mix into this comparison.
    o.out_fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    const peer::DownloadResult r = peer::download(o);
    ::close(o.out_fd);
    if (!r.ok)
        return "refused";
    // Compares the whole file, so a short download also reads as "wrong bytes".
    return run.tree().read("download") == f.content ? "served" : "wrong bytes";
}

void OperatedNodeTest::start(const std::string& config) {
    std::string why;
    ASSERT_TRUE(m_run->start(config, why)) << why;
    // m_passes counts the passes asked of this start, to match the count of pass lines in this
    // node's output.
    m_passes = 0;
}

void OperatedNodeTest::restart(const std::string& config, int sig) {
    const int code = m_run->stop(seconds(30), sig);
    // A node killed by `sig` reports 128 + sig: SIGKILL (9) gives 137.
    ASSERT_TRUE(sig == SIGTERM ? code == 0 : code == 128 + sig) << code;
    start(config);
}

void OperatedNodeTest::pass() {
    // Printed when a pass's lists are merged.
    static constexpr const char* kPassDone = "after synchronize seedfile list, ";
    MonitorClient client;
    // Starts at a value the node never returns for success, so the check below needs scan_dir to
    // set it.
    uint16_t result = 0xFFFF;
    ASSERT_TRUE(client.connect() && client.scan_dir({}, result)) << client.error();
    ASSERT_EQ(0, result);
    ++m_passes;
    const auto until = steady_clock::now() + seconds(30);
    // Counts every marker in the output, so pass N waits until the Nth one appears; the wait gives
    // up after 30 s, polling every 50 ms.
    while (count_of(m_run->node().stdout_text(), kPassDone) < m_passes) {
        ASSERT_LT(steady_clock::now(), until) << m_run->node().stdout_text();
        std::this_thread::sleep_for(milliseconds(50));
    }
}

void TwoAddressTest::SetUp() {
    DistnodeRunTest::SetUp();
    if (IsSkipped())
        return;
    // Error output is dropped; a failed add skips the test instead of failing it.
    for (const char* address : {kFirst, kSecond}) {
        const std::string command =
            "ip addr add " + std::string(address) + "/32 dev lo 2>/dev/null";
        if (std::system(command.c_str()) != 0)
            GTEST_SKIP() << "cannot add " << address << " to the test's network";
    }
}

// The socket is bound to `source` before it connects, so the node sees that address as the peer;
// the 20 s receive timeout keeps refused() from waiting forever.
UniqueFd TwoAddressTest::admin_connection_from(const char* source) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(kRunAdminPort);
    ::inet_pton(AF_INET, kFirst, &server.sin_addr);
    timeval tv{20, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        return UniqueFd();
    }
    return fd;
}

bool TwoAddressTest::served(const char* source) {
    UniqueFd fd = admin_connection_from(source);
    if (!fd)
        return false;
    AdminCmdQueryFileList query;
    query.m_by_what = 3;
    AdminCommandPtr answer = AdminCommandIo::send_command(fd.get(), query, 20000);
    return answer && answer->type_id() == kAdminQueryListResp;
}

bool TwoAddressTest::refused(const char* source) {
    UniqueFd fd = admin_connection_from(source);
    if (!fd)
        return false;
    char c;
    const ssize_t r = ::recv(fd.get(), &c, 1, 0);
    // An orderly close (0) or a reset counts; a timeout or any byte that arrives does not.
    return r == 0 || (r < 0 && errno == ECONNRESET);
}

}  // namespace tarn::test
