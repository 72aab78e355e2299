// distctl scan and scan-rate against a fake monitor server that plays a scripted series of
// progress records: the request sent, the progress printed as the scan moves on, the end at the
// first idle record, and the exit status for refusals, closes and time-outs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/LittleEndian.h"
#include "common/SocketIo.h"
#include "distctl/Distctl.h"
#include "monitorcommand/GetScanRateResp.h"
#include "monitorcommand/ScanDirResp.h"
#include "support/TempDir.h"

using namespace tarn;
using namespace tarn::distctl;

namespace {

using Bytes = std::vector<uint8_t>;

// Fields left out default to -1 and an empty file, the values scanstat reports when idle, so
// record(0) is an idle record and record(1, 3) a requested scan of three files.
ScanStatRecord record(int32_t stat, int32_t num = -1, int32_t index = -1,
                      const std::string& file = "", int32_t blocks = -1, int32_t block = -1) {
    ScanStatRecord r;
    r.stat = stat;
    r.scan_num = num;
    r.scan_index = index;
    r.scan_file = file;
    r.scan_block_num = blocks;
    r.scan_block_index = block;
    return r;
}

// Sizes the buffer with encoded_length and expects encode to fill it; a failed encode shows up as
// a test failure, not as a thrown error.
Bytes encoded(const C2SCommand& command) {
    Bytes bytes(command.encoded_length());
    uint32_t length = static_cast<uint32_t>(bytes.size());
    EXPECT_TRUE(command.encode(bytes.data(), length));
    return bytes;
}

// Listens on 127.0.0.1 (kernel-chosen port) and serves one connection: SCAN_DIR is answered
// with the scripted result, each GET_SCAN_RATE with the next scripted record. Once the records
// run out, the connection is closed.
class FakeMonitorServer {
public:
    // Binding port 0 on loopback lets the kernel pick a free port, read back with getsockname, so
    // servers in one run never clash; serve starts on its own thread only after m_port is set.
    FakeMonitorServer(uint16_t scan_result, std::vector<ScanStatRecord> records)
        : m_scan_result(scan_result), m_records(std::move(records)) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(0, ::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
        EXPECT_EQ(0, ::listen(m_listener, 4));
        EXPECT_EQ(0, ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len));
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    // Shutting down the listener wakes an accept4 that no client will ever satisfy, as in the
    // missing-directory case, so join does not hang; the listener is closed only after the thread
    // is gone.
    ~FakeMonitorServer() {
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }
    uint16_t port() const { return m_port; }
    // The requests received, whole; complete once the client is done.
    std::vector<Bytes> requests() {
        std::lock_guard<std::mutex> hold(m_lock);
        // A copy taken under the lock, since serve appends from its own thread.
        return m_requests;
    }
    size_t records_left() {
        std::lock_guard<std::mutex> hold(m_lock);
        // Zero means the client asked for every scripted record, that is, it polled until the last
        // one.
        return m_records.size() - m_next;
    }

private:
    // Each request is a 4-byte little-endian body length followed by the body, whose first byte
    // selects the command; each answer is sent whole before the next request is read.
    void serve() {
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        for (;;) {
            Bytes request(4);
            // recv_exact gives 1 only for a complete read; a closed or failed connection ends the
            // session.
            if (recv_exact(fd, request.data(), 4) != 1)
                break;
            const uint32_t body = load_le32(request.data());
            request.resize(4 + body);
            // A body of at least 2 bytes keeps request[4] inside the buffer; a length outside 2 to
            // 4096 ends the session without reading the body.
            if (body > 4096 || body < 2 || recv_exact(fd, request.data() + 4, body) != 1)
                break;
            Bytes answer;
            {
                // The request is stored and the answer chosen under one lock, so requests() and
                // records_left() on the test thread see both together.
                std::lock_guard<std::mutex> hold(m_lock);
                m_requests.push_back(request);
                // 0x7B is answered as SCAN_DIR with the fixed result; any other command takes the
                // next record, so SCAN_DIR never uses up a record.
                if (request[4] == 0x7B) {
                    answer = encoded(ScanDirResp(m_scan_result));
                } else if (m_next < m_records.size()) {
                    answer = encoded(GetScanRateResp(m_records[m_next++]));
                }
            }
            // No answer means the records ran out; breaking here closes the connection, which the
            // client reports as closed by the server.
            if (answer.empty())
                break;
            send_all(fd, answer.data(), answer.size());
        }
        ::close(fd);
    }

    int m_listener = -1;
    uint16_t m_port = 0;
    uint16_t m_scan_result;
    std::mutex m_lock;  // guards what follows, shared with the test's thread
    std::vector<ScanStatRecord> m_records;
    // Index of the next record to answer with; it only moves forward.
    size_t m_next = 0;
    std::vector<Bytes> m_requests;
    std::thread m_thread;
};

struct Outcome {
    int exit;
    std::string out;
    std::string err;
};

// --port goes after the given arguments; columns 0 stands for output to a pipe and a positive
// width for a terminal, as the modes below use them.
Outcome run(std::vector<std::string> args, uint16_t port, int columns = 0) {
    args.push_back("--port");
    args.push_back(std::to_string(port));
    std::ostringstream out, err;
    const int exit = run_distctl(args, out, err, nullptr, columns);
    return {exit, out.str(), err.str()};
}

// Searching again from at + 1 also counts overlapping occurrences.
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// A scan of three files: idle before, requested, then each file, then idle.
std::vector<ScanStatRecord> three_files() {
    // The records a client sees when it polls from before its request to the end; the file at
    // state 3 has no block counts, so its block fields stay -1.
    return {record(0),
            record(1),
            record(1, 3),
            record(2, 3, 0, "/films/a.rmvb", 10, 4),
            record(3, 3, 1, "/films/b.rmvb"),
            record(2, 3, 2, "/films/c.rmvb", 5, 5),
            record(0)};
}

}  // namespace

TEST(DistctlScan, FollowsTheScanUntilTheUpdaterIsIdle) {
    test::TempDir dir;
    const std::string films = dir.path();
    struct Mode {
        const char* name;
        std::vector<std::string> args;
        int columns;
    } modes[] = {{"pipe", {"scan", films}, 0},
                 {"terminal", {"scan", films}, 120},
                 {"json", {"--json", "scan", films}, 0}};
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        // A fresh server per mode, since each one serves only a single connection.
        FakeMonitorServer server(0, three_files());
        const Outcome o = run(mode.args, server.port(), mode.columns);
        EXPECT_EQ(kExitOk, o.exit) << o.err;
        EXPECT_EQ("", o.err);
        // Every record used means the client went on polling until the final idle record and
        // stopped there.
        EXPECT_EQ(0u, server.records_left());
        // The record is read first, then the scan asked for with the directory as given.
        const std::vector<Bytes> requests = server.requests();
        ASSERT_GE(requests.size(), 2u);
        // The 2-byte body holds only the command, which the server answers with a record, not with
        // a scan result.
        EXPECT_EQ(Bytes({2, 0, 0, 0, 0x7D, 0}), requests[0]);
        // Body length 6 + n: 2 bytes of command, a 4-byte length of the directory, then its n
        // bytes.
        Bytes scan_dir = {static_cast<uint8_t>(6 + films.size()), 0, 0, 0, 0x7B, 0,
                          static_cast<uint8_t>(films.size()),     0, 0, 0};
        scan_dir.insert(scan_dir.end(), films.begin(), films.end());
        EXPECT_EQ(scan_dir, requests[1]);

        if (std::string(mode.name) == "json") {
            EXPECT_EQ(0u, o.out.find("{\"command\":\"scan\",\"result\":0,\"dirs\":[\"" + films +
                                     "\"],\"files\":3,\"seconds\":"))
                << o.out;
            // JSON mode prints a single summary line and no progress.
            EXPECT_EQ(1u, count(o.out, "\n"));
            continue;
        }
        for (const char* file : {"/films/a.rmvb", "/films/b.rmvb", "/films/c.rmvb"})
            EXPECT_EQ(1u, count(o.out, file)) << o.out;
        // Taken from the first file's record, block 4 of 10.
        EXPECT_NE(std::string::npos, o.out.find("block 4 of 10")) << o.out;
        EXPECT_NE(std::string::npos,
                  o.out.find("[####################] 100%  3 of 3 files  done in"))
            << o.out;
        if (mode.columns > 0) {
            // One line redrawn in place, ended once.
            EXPECT_EQ(2u, count(o.out, "\n")) << o.out;
            // Five or more redraws for the records shown, each return followed by an erase to the
            // end of the line, so a shorter line leaves nothing of a longer one.
            EXPECT_LE(5u, count(o.out, "\r"));
            EXPECT_EQ(count(o.out, "\r"), count(o.out, "\033[K"));
        } else {
            // Without a width the progress is printed with no carriage returns.
            EXPECT_EQ(0u, count(o.out, "\r"));
        }
    }
}

TEST(DistctlScan, AScanUnderWayIsFollowedWithThePassThatTakesTheRequest) {
    // Two records of a running scan of five files, two idle records, then the pass that takes the
    // request; all seven records being used and new.rmvb appearing shows the client did not stop
    // at the first idle record.
    FakeMonitorServer server(
        0, {record(2, 5, 4, "/films/old.rmvb", 3, 1), record(2, 5, 4, "/films/old.rmvb", 3, 2),
            record(0), record(0), record(1, 2), record(3, 2, 1, "/films/new.rmvb"), record(0)});
    const Outcome o = run({"scan"}, server.port());
    EXPECT_EQ(kExitOk, o.exit) << o.err;
    EXPECT_EQ(0u, server.records_left());
    // With no directory argument the scan is asked for the server's own directories.
    EXPECT_NE(std::string::npos, o.out.find("scan requested: the directories the server scans"));
    EXPECT_NE(std::string::npos, o.out.find("a scan was under way")) << o.out;
    EXPECT_NE(std::string::npos, o.out.find("/films/new.rmvb")) << o.out;
    EXPECT_NE(std::string::npos, o.out.find("100%  2 of 2 files")) << o.out;
}

TEST(DistctlScan, RefusalsAndFailuresGiveAReasonAndTheirExitStatus) {
    {
        // A SCAN_DIR result of 1 is a refusal with exit status 1; only the first record is needed.
        FakeMonitorServer server(1, {record(0)});
        const Outcome o = run({"scan"}, server.port());
        EXPECT_EQ(1, o.exit);
        EXPECT_NE(std::string::npos, o.err.find("its file list updater does not run")) << o.err;
    }
    {
        // The server goes away in the middle of the scan.
        FakeMonitorServer server(0, {record(0), record(1, 3)});
        const Outcome o = run({"scan"}, server.port());
        EXPECT_EQ(kExitClosed, o.exit);
        EXPECT_NE(std::string::npos, o.err.find("connection closed by the server")) << o.err;
    }
    {
        // No record ever returns to idle, so only --max-wait ends the wait.
        FakeMonitorServer server(0, {record(0), record(1, 3), record(1, 3), record(1, 3)});
        const Outcome o = run({"scan", "--max-wait", "0.1"}, server.port());
        EXPECT_EQ(kExitTimedOut, o.exit);
        EXPECT_NE(std::string::npos, o.err.find("the scan did not end within 0.1 s")) << o.err;
    }
    {
        test::TempDir dir;
        // No records are needed: the missing directory is refused before connecting.
        FakeMonitorServer server(0, {});
        const Outcome o = run({"scan", dir.path() + "/none"}, server.port());
        EXPECT_EQ(kExitNoInput, o.exit);
        EXPECT_NE(std::string::npos, o.err.find("no such directory: " + dir.path() + "/none"));
        EXPECT_TRUE(server.requests().empty());
    }
    {
        const Outcome o = run({"--host", "192.0.2.1", "scan-rate"}, 7352);
        EXPECT_EQ(kExitUsage, o.exit);
        EXPECT_NE(std::string::npos, o.err.find("127.0.0.1 only")) << o.err;
    }
}

TEST(DistctlScan, ScanRatePrintsTheRecordOnce) {
    // Quotes in the file name exercise the escaping in JSON output.
    const ScanStatRecord hashing = record(2, 8, 3, "/films/\"c\".rmvb", 80, 40);
    {
        FakeMonitorServer server(0, {hashing});
        const Outcome o = run({"scan-rate"}, server.port());
        EXPECT_EQ(kExitOk, o.exit) << o.err;
        // 43% matches 3 files done plus 40 of 80 blocks of the fourth, 3.5 of 8 files, truncated.
        EXPECT_EQ(
            "state:  2 (computing content identifiers)\n"
            "files:  3 of 8 done (43%)\n"
            "file:   /films/\"c\".rmvb\n"
            "blocks: 40 of 80\n",
            o.out);
    }
    {
        FakeMonitorServer server(0, {hashing});
        const Outcome o = run({"--json", "scan-rate"}, server.port());
        EXPECT_EQ(kExitOk, o.exit) << o.err;
        EXPECT_EQ(
            "{\"command\":\"scan-rate\",\"stat\":2,\"scan_num\":8,\"scan_index\":3,"
            "\"scan_file\":\"/films/\\\"c\\\".rmvb\",\"scan_block_num\":80,"
            "\"scan_block_index\":40}\n",
            o.out);
    }
    {
        FakeMonitorServer server(0, {record(0)});
        const Outcome o = run({"scan-rate"}, server.port());
        // An idle record prints only its state line; the -1 counts and the empty file are left
        // out.
        EXPECT_EQ("state:  0 (idle)\n", o.out);
    }
}
