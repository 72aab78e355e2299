// libfetchlib.so driven through dlopen with the update monitor's call sequence, against a real
// HTTP server on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fetchlib/FetchLibrary.h"
#include "fetchlib/TlsRedirectServer.h"
#include "support/FakeHttpServer.h"
#include "support/TempDir.h"

namespace tarn {
namespace {

using test::FakeHttpServer;
using test::FetchLibrary;
using test::RawTaskInfo;
using test::TempDir;

// Task states as info.state() reports them; a task that was created but not yet started reads 0,
// which CallsOutOfTurnAreRefusedWithTheirReason checks.
constexpr uint32_t kRunning = 1;
constexpr uint32_t kStopped = 10;
constexpr uint32_t kSucceeded = 11;
constexpr uint32_t kFailed = 12;

// Every byte value, NULs included, in a pattern that does not repeat on buffer boundaries.
std::string pattern_body(size_t size) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return body;
}

// Returns the file names sorted, so tests can compare them against a vector literal whatever order
// the directory lists them in. std::filesystem::directory_iterator throws if the directory is
// missing.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Each test gets a fresh temporary directory, HTTP server and library wrapper. SetUp checks the
// library, starts the server, then calls prepare. TearDown calls uninit and ignores its result,
// because some tests have already called uninit themselves.
class FetchLibTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Stops the test before any library call if the wrapper is not complete;
        // FetchLibrary::error() carries the reason.
        ASSERT_TRUE(m_lib.complete()) << FetchLibrary::error();
        ASSERT_TRUE(m_server.start());
        prepare();
    }
    void TearDown() override { m_lib.uninit(); }

    // The listen port is set before init. Tests that uninit or reload the library call prepare
    // again to get back to the state SetUp leaves.
    void prepare() {
        m_lib.set_listen_port(5137, 5137);
        ASSERT_EQ(0, m_lib.init(0));
    }

    // The lengths are passed separately from the pointers, so an empty name or directory is passed
    // as length 0, not as a null pointer. The task id is written through id only when creation
    // succeeds; the result is the library's status code.
    int32_t create(const std::string& url, const std::string& name, uint32_t& id,
                   const std::string& dir) {
        return m_lib.create_new_task(url.c_str(), static_cast<uint32_t>(url.size()), 0, 0, 0, 0,
                                     dir.c_str(), static_cast<uint32_t>(dir.size()), name.c_str(),
                                     static_cast<uint32_t>(name.size()), &id);
    }

    // The update monitor's calls up to start_task, into the temporary directory (given with its
    // trailing separator, as the system hands it out).
    uint32_t start_download(const std::string& url, const std::string& name,
                            uint32_t stall_seconds = 60) {
        // Uses EXPECT rather than ASSERT, so a failed step is recorded but the id, possibly still
        // 0, is returned and the caller goes on. stall_seconds becomes the third argument of
        // set_thread_num, which is the limit StalledServerCannotHoldATaskBeyondItsLimits lowers to
        // 1.
        uint32_t id = 0;
        EXPECT_EQ(0, m_lib.register_client(0));
        EXPECT_EQ(0, create(url, name, id, m_dir.path() + "/"));
        EXPECT_EQ(0, m_lib.set_thread_num(id, 1, stall_seconds));
        EXPECT_EQ(0, m_lib.set_report_strategy(id, 1));
        EXPECT_EQ(0, m_lib.start_task(id));
        return id;
    }

    // What the caller does once a task has ended.
    void finish(uint32_t id) {
        // Stop comes before delete, and stop on a task that has already ended must still return 0.
        EXPECT_EQ(0, m_lib.stop_task(id));
        EXPECT_EQ(0, m_lib.delete_task(id));
    }

    TempDir m_dir;
    FakeHttpServer m_server;
    FetchLibrary m_lib;
};

TEST_F(FetchLibTest, DownloadSucceedsByteForByte) {
    // 300 KiB plus 7 bytes, so the body does not end on a power-of-two boundary.
    const std::string body = pattern_body(300 * 1024 + 7);
    m_server.serve("/pkg/setup.bin", body);

    const uint32_t id = start_download(m_server.url("/pkg/setup.bin"), "installer.bin");
    const RawTaskInfo info = m_lib.wait_end(id);

    EXPECT_EQ(kSucceeded, info.state());
    // The field at offset 56 holds the length of the name: "installer.bin" is 13 characters. The
    // name itself starts at offset 64 and is NUL-terminated at 64 + 13.
    EXPECT_EQ(13u, info.u32_at(56));
    EXPECT_EQ("installer.bin", info.file_name());
    EXPECT_EQ(0, info.bytes[64 + 13]);
    // Offset 16 holds the bytes received; the limit and stall tests bound it as well. Offset 24
    // holds the HTTP status, which is 0 when no response came.
    EXPECT_EQ(body.size(), info.u64_at(8));
    EXPECT_EQ(body.size(), info.u64_at(16));
    EXPECT_EQ(200u, info.u32_at(24));
    EXPECT_TRUE(test::read_whole_file(m_dir.path() + "/installer.bin") == body);
    EXPECT_EQ(std::vector<std::string>{"installer.bin"}, entries(m_dir.path()));
    EXPECT_EQ(std::vector<std::string>{"GET /pkg/setup.bin HTTP/1.1"}, m_server.request_lines());

    finish(id);
    RawTaskInfo gone;
    // Once the task is deleted, its id is no longer known to the library.
    EXPECT_EQ(FETCHLIB_ERR_NO_TASK, m_lib.query(id, gone));
}

TEST_F(FetchLibTest, SizeLimitEndsTheTransferAtTheFirstByteTooMany) {
    // 64 KiB. The "exactly the limit" case succeeds, so only a body larger than the limit fails,
    // whether or not its length is announced.
    constexpr uint64_t kLimit = 64 * 1024;
    // Far more than the limit, so that a transfer that went on would be seen in the counts.
    const std::string big = pattern_body(8 * 1024 * 1024);
    struct Case {
        const char* what;
        std::string body;
        bool announce_length;
        uint32_t state;
    };
    const Case cases[] = {
        {"announced too large", big, true, kFailed},
        {"unannounced and too large", big, false, kFailed},
        {"exactly the limit", pattern_body(kLimit), false, kSucceeded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeHttpServer::Route route;
        route.body = c.body;
        route.announce_length = c.announce_length;
        m_server.set_route("/big", route);
        uint32_t id = 0;
        ASSERT_EQ(0, create(m_server.url("/big"), "big.bin", id, m_dir.path() + "/"));
        ASSERT_EQ(0, m_lib.set_task_size_limit(id, kLimit));
        ASSERT_EQ(0, m_lib.start_task(id));
        const RawTaskInfo info = m_lib.wait_end(id);
        EXPECT_EQ(c.state, info.state());
        // Even the unannounced 8 MiB body, 128 times the limit, leaves at most the limit counted.
        EXPECT_LE(info.u64_at(16), kLimit);
        if (c.state == kFailed) {
            EXPECT_EQ(uint32_t{FETCHLIB_FAIL_TOO_LARGE}, info.u32_at(4));
            EXPECT_TRUE(entries(m_dir.path()).empty());
        } else {
            EXPECT_TRUE(test::read_whole_file(m_dir.path() + "/big.bin") == c.body);
            std::filesystem::remove(m_dir.path() + "/big.bin");
        }
        finish(id);
        // The limit can only be set before start: on a freshly started task, set_task_size_limit
        // is refused with ERR_STATE.
        EXPECT_EQ(FETCHLIB_ERR_STATE,
                  m_lib.set_task_size_limit(start_download(m_server.url("/big"), "x.bin"), kLimit));
        // The uninit ends the x.bin task left running above. The directory is then emptied so that
        // the next case's check for an empty directory holds.
        m_lib.uninit();
        prepare();
        for (const auto& name : entries(m_dir.path()))
            std::filesystem::remove(m_dir.path() + "/" + name);
    }
}

// A redirect may not take a download from https to plain http, where anyone on the way could
// swap the file; redirects within https and within http are followed.
TEST_F(FetchLibTest, HttpsDownloadsFollowNoRedirectToHttp) {
    const std::string body = pattern_body(5000);
    m_server.serve("/file", body);
    FakeHttpServer::Route hop;
    hop.status = 302;
    hop.location = m_server.url("/file");
    m_server.set_route("/hop", hop);
    TempDir ca_dir;
    const std::string ca = ca_dir.path() + "/ca.pem";
    // Serves TLS with a certificate whose CA it writes to ca, and answers every request with a
    // redirect to the plain server.
    test::TlsRedirectServer tls_to_http(m_server.url("/file"), ca);
    ASSERT_TRUE(tls_to_http.ready());

    struct Case {
        const char* what;
        std::string url;
        uint32_t state;
    };
    const Case cases[] = {
        {"https to http", tls_to_http.url("/setup"), kFailed},
        {"http to http", m_server.url("/hop"), kSucceeded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = m_server.request_lines().size();
        uint32_t id = 0;
        ASSERT_EQ(0, create(c.url, "setup.bin", id, m_dir.path() + "/"));
        // The CA file is set in both cases; the plain http case does not use it.
        ASSERT_EQ(0, m_lib.set_task_ca_file(id, ca.c_str(), static_cast<uint32_t>(ca.size())));
        ASSERT_EQ(0, m_lib.start_task(id));
        const RawTaskInfo info = m_lib.wait_end(id);
        EXPECT_EQ(c.state, info.state());
        if (c.state == kFailed) {
            // The TLS server's count is never reset between cases; the https case runs first, so
            // its count is exactly 1 here.
            EXPECT_EQ(1, tls_to_http.requests());
            // The plain server never saw the request, and nothing was stored.
            EXPECT_EQ(before, m_server.request_lines().size());
            EXPECT_TRUE(entries(m_dir.path()).empty());
        } else {
            EXPECT_TRUE(test::read_whole_file(m_dir.path() + "/setup.bin") == body);
        }
        finish(id);
    }
}

TEST_F(FetchLibTest, EmptyFileNameTakesTheLastSegmentOfTheUrl) {
    // The path carries %20 and a query string. The expected name decodes the %20 to a space and
    // drops everything from the question mark on.
    m_server.serve("/dl/tarn%20setup-1.0.0.2.run?channel=7", "#!/bin/sh\n");
    uint32_t id = 0;
    // A directory without its trailing separator is joined with one.
    ASSERT_EQ(0,
              create(m_server.url("/dl/tarn%20setup-1.0.0.2.run?channel=7"), "", id, m_dir.path()));
    ASSERT_EQ(0, m_lib.start_task(id));
    const RawTaskInfo info = m_lib.wait_end(id);

    EXPECT_EQ(kSucceeded, info.state());
    EXPECT_EQ("tarn setup-1.0.0.2.run", info.file_name());
    EXPECT_EQ("#!/bin/sh\n", test::read_whole_file(m_dir.path() + "/tarn setup-1.0.0.2.run"));
    finish(id);
}

TEST_F(FetchLibTest, FailedDownloadsEndInTheFailedStateAndLeaveNoFile) {
    // The server is started only to get a URL, then stopped, so that a connection to that port is
    // refused.
    FakeHttpServer closed;
    ASSERT_TRUE(closed.start());
    const std::string unreachable = closed.url("/setup.bin");
    closed.stop();

    FakeHttpServer::Route server_error;
    server_error.status = 500;
    server_error.body = "broken";
    m_server.set_route("/error.bin", server_error);
    FakeHttpServer::Route cut_short;
    cut_short.body = pattern_body(1000);
    // Sends 400 of the 1000 bytes and closes. That counts as a network failure, with the status
    // still reported as 200.
    cut_short.send_bytes = 400;
    m_server.set_route("/short.bin", cut_short);

    const struct {
        const char* name;
        std::string url;
        uint32_t reason;
        uint32_t http_status;
    } cases[] = {
        {"missing path", m_server.url("/missing.bin"), FETCHLIB_FAIL_HTTP_STATUS, 404},
        {"server error", m_server.url("/error.bin"), FETCHLIB_FAIL_HTTP_STATUS, 500},
        {"body cut short", m_server.url("/short.bin"), FETCHLIB_FAIL_NETWORK, 200},
        {"nobody listening", unreachable, FETCHLIB_FAIL_NETWORK, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t id = start_download(c.url, "setup.bin");
        const RawTaskInfo info = m_lib.wait_end(id);
        EXPECT_EQ(kFailed, info.state());
        EXPECT_EQ(c.reason, info.u32_at(4));
        EXPECT_EQ(c.http_status, info.u32_at(24));
        EXPECT_EQ(std::vector<std::string>{}, entries(m_dir.path()));
        finish(id);
    }
}

TEST_F(FetchLibTest, StalledServerCannotHoldATaskBeyondItsLimits) {
    // time_limit is set for the whole library before the task exists; stall_seconds is set per
    // task through start_download. A value of 0 leaves that limit at its default.
    const struct {
        const char* name;
        uint32_t time_limit;
        uint32_t stall_seconds;
        size_t sent_bytes;
        uint32_t reason;
    } cases[] = {
        // Part of the body arrives, then nothing: the whole-download limit ends it.
        {"time limit", 1, 0, 1000, FETCHLIB_FAIL_TIME_LIMIT},
        // Only the header arrives; the default time limit is an hour away.
        {"stall limit", 0, 1, 0, FETCHLIB_FAIL_NO_PROGRESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_server.stall("/stalled.bin", pattern_body(100000), c.sent_bytes);
        ASSERT_EQ(0, m_lib.set_download_time_limit(c.time_limit));
        const uint32_t id =
            start_download(m_server.url("/stalled.bin"), "setup.bin", c.stall_seconds);
        const RawTaskInfo info = m_lib.wait_end(id);
        EXPECT_EQ(kFailed, info.state());
        EXPECT_EQ(c.reason, info.u32_at(4));
        // The received count equals exactly what the server sent before going silent, so nothing
        // more was counted.
        EXPECT_EQ(c.sent_bytes, info.u64_at(16));
        EXPECT_EQ(std::vector<std::string>{}, entries(m_dir.path()));
        finish(id);
    }
    // Put back to 0 so that the hour-long default applies again to tasks started after this test.
    m_lib.set_download_time_limit(0);
}

TEST_F(FetchLibTest, TasksRunSideBySideAndStopEndsOnlyItsOwn) {
    const std::string first = pattern_body(70000);
    const std::string second(5000, 'x');
    // Sends 100 bytes, then nothing, so this task stays running while the other two finish.
    m_server.stall("/stalled.bin", pattern_body(100000), 100);
    m_server.serve("/first.bin", first);
    m_server.serve("/second.bin", second);

    const uint32_t stalled = start_download(m_server.url("/stalled.bin"), "stalled.bin");
    const uint32_t a = start_download(m_server.url("/first.bin"), "first.bin");
    const uint32_t b = start_download(m_server.url("/second.bin"), "second.bin");
    EXPECT_NE(stalled, a);
    EXPECT_NE(a, b);

    EXPECT_EQ(kSucceeded, m_lib.wait_end(a).state());
    EXPECT_EQ(kSucceeded, m_lib.wait_end(b).state());
    RawTaskInfo info;
    ASSERT_EQ(0, m_lib.query(stalled, info));
    // Still running after both other downloads have ended, because the 60-second stall limit from
    // start_download has not run out.
    EXPECT_EQ(kRunning, info.state());

    ASSERT_EQ(0, m_lib.stop_task(stalled));
    ASSERT_EQ(0, m_lib.query(stalled, info));
    EXPECT_EQ(kStopped, info.state());
    // A stopped task reports reason 0; stopping is not a failure.
    EXPECT_EQ(0u, info.u32_at(4));
    EXPECT_TRUE(test::read_whole_file(m_dir.path() + "/first.bin") == first);
    EXPECT_EQ(second, test::read_whole_file(m_dir.path() + "/second.bin"));
    // stalled.bin is absent: the partial data of the stopped task was not kept.
    EXPECT_EQ((std::vector<std::string>{"first.bin", "second.bin"}), entries(m_dir.path()));
    finish(a);
    finish(b);
    // A stopped task can be deleted without calling stop again.
    EXPECT_EQ(0, m_lib.delete_task(stalled));
}

TEST_F(FetchLibTest, UninitEndsRunningTasksSoTheLibraryCanBeUnloadedAndLoadedAgain) {
    m_server.stall("/stalled.bin", pattern_body(100000), 100);
    const uint32_t id = start_download(m_server.url("/stalled.bin"), "stalled.bin");
    // Waits until the request has reached the server, so that uninit meets a task that is actually
    // transferring.
    ASSERT_TRUE(m_server.wait_for_requests(1, std::chrono::seconds(30)));

    ASSERT_EQ(0, m_lib.uninit());
    RawTaskInfo info;
    // After uninit, even a previously valid id is answered with NOT_INITIALISED rather than
    // NO_TASK.
    EXPECT_EQ(FETCHLIB_ERR_NOT_INITIALISED, m_lib.query(id, info));
    EXPECT_EQ(std::vector<std::string>{}, entries(m_dir.path()));

    m_lib.unload();
    // After the unload, a fresh load needs prepare again before the library will accept tasks.
    ASSERT_TRUE(m_lib.load()) << FetchLibrary::error();
    prepare();
    m_server.serve("/again.bin", "again");
    const uint32_t again = start_download(m_server.url("/again.bin"), "again.bin");
    EXPECT_EQ(kSucceeded, m_lib.wait_end(again).state());
    EXPECT_EQ("again", test::read_whole_file(m_dir.path() + "/again.bin"));
    finish(again);
}

TEST_F(FetchLibTest, CreateRefusesUnusableOrUnsafeRequests) {
    const std::string dir = m_dir.path() + "/";
    const std::string a_file = m_dir.write("plain.txt", "x");
    const std::string url = m_server.url("/setup.bin");
    const struct {
        const char* name;
        std::string url;
        std::string file_name;
        std::string dir;
    } cases[] = {
        {"other scheme", "ftp://127.0.0.1/setup.bin", "setup.bin", dir},
        {"no scheme", "127.0.0.1/setup.bin", "setup.bin", dir},
        {"space in the URL", m_server.url("/set up.bin"), "setup.bin", dir},
        {"empty URL", "", "setup.bin", dir},
        {"parent directory in the name", url, "../setup.bin", dir},
        {"name is ..", url, "..", dir},
        {"name is .", url, ".", dir},
        {"sub-directory in the name", url, "sub/setup.bin", dir},
        {"backslash in the name", url, "..\\setup.bin", dir},
        {"name too long", url, std::string(256, 'a'), dir},
        {"no name in the URL either", m_server.url("/"), "", dir},
        {"missing directory", url, "setup.bin", dir + "missing/"},
        {"directory is a file", url, "setup.bin", a_file},
        {"empty directory", url, "setup.bin", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t id = 0;
        EXPECT_EQ(FETCHLIB_ERR_ARGUMENT, create(c.url, c.file_name, id, c.dir));
    }
    uint32_t id = 0;
    // A null URL with a non-zero length, then a null pointer for the id, are each refused too.
    EXPECT_EQ(FETCHLIB_ERR_ARGUMENT,
              m_lib.create_new_task(nullptr, 5, 0, 0, 0, 0, dir.c_str(), dir.size(), "a", 1, &id));
    EXPECT_EQ(FETCHLIB_ERR_ARGUMENT,
              m_lib.create_new_task(url.c_str(), url.size(), 0, 0, 0, 0, dir.c_str(), dir.size(),
                                    "a", 1, nullptr));
    EXPECT_EQ(std::vector<std::string>{"plain.txt"}, entries(m_dir.path()));
    EXPECT_TRUE(m_server.request_lines().empty());
}

TEST_F(FetchLibTest, CallsOutOfTurnAreRefusedWithTheirReason) {
    // Only the response header is sent, so the task stays running until it is stopped.
    m_server.stall("/stalled.bin", pattern_body(1000), 0);
    uint32_t id = 0;
    ASSERT_EQ(0, create(m_server.url("/stalled.bin"), "stalled.bin", id, m_dir.path()));
    // Taken as an id that no task has, since only one task exists in this test.
    const uint32_t unknown = id + 100;
    RawTaskInfo info;

    EXPECT_EQ(FETCHLIB_ERR_NO_TASK, m_lib.set_thread_num(unknown, 1, 60));
    EXPECT_EQ(FETCHLIB_ERR_NO_TASK, m_lib.set_report_strategy(unknown, 1));
    EXPECT_EQ(FETCHLIB_ERR_NO_TASK, m_lib.start_task(unknown));
    EXPECT_EQ(FETCHLIB_ERR_NO_TASK, m_lib.query(unknown, info));
    EXPECT_EQ(FETCHLIB_ERR_NO_TASK, m_lib.stop_task(unknown));
    EXPECT_EQ(FETCHLIB_ERR_NO_TASK, m_lib.delete_task(unknown));
    // Zero threads is refused as a bad argument even for a task that exists.
    EXPECT_EQ(FETCHLIB_ERR_ARGUMENT, m_lib.set_thread_num(id, 0, 60));
    EXPECT_EQ(FETCHLIB_ERR_ARGUMENT, m_lib.query_task_info(id, nullptr));

    ASSERT_EQ(0, m_lib.query(id, info));
    EXPECT_EQ(0u, info.state());
    ASSERT_EQ(0, m_lib.start_task(id));
    // Once started, a task refuses a second start and any further configuration with ERR_STATE.
    EXPECT_EQ(FETCHLIB_ERR_STATE, m_lib.start_task(id));
    EXPECT_EQ(FETCHLIB_ERR_STATE, m_lib.set_thread_num(id, 1, 60));
    EXPECT_EQ(FETCHLIB_ERR_STATE, m_lib.set_report_strategy(id, 1));
    ASSERT_EQ(0, m_lib.stop_task(id));
    ASSERT_EQ(0, m_lib.query(id, info));
    EXPECT_EQ(kStopped, info.state());
    // A stopped task cannot be started again; it can only be deleted.
    EXPECT_EQ(FETCHLIB_ERR_STATE, m_lib.start_task(id));
    EXPECT_EQ(0, m_lib.delete_task(id));
    // Deleting the same id twice reports NO_TASK the second time.
    EXPECT_EQ(FETCHLIB_ERR_NO_TASK, m_lib.delete_task(id));

    ASSERT_EQ(0, m_lib.uninit());
    EXPECT_EQ(FETCHLIB_ERR_NOT_INITIALISED, m_lib.register_client(0));
    EXPECT_EQ(FETCHLIB_ERR_NOT_INITIALISED,
              create(m_server.url("/stalled.bin"), "stalled.bin", id, m_dir.path()));
    // A second uninit is refused as well; TearDown's own uninit then fails the same way.
    EXPECT_EQ(FETCHLIB_ERR_NOT_INITIALISED, m_lib.uninit());
}

}  // namespace
}  // namespace tarn
