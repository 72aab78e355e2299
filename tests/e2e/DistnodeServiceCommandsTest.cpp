// distnode's service commands end to end: the real program installed, started through the
// service manager, serving, stopped and removed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "platform/ServiceManager.h"
#include "support/DistnodeRun.h"
#include "support/DistnodeRunTest.h"

namespace tarn {
namespace {

using test::DistnodeRun;
using test::kRunAdminPort;
using test::kRunMonitorPort;
using test::kRunUploadPort;
using test::ProgramProcess;

// Bounds each command's run and, after a stop, the poll for the service process to be gone.
const auto kDeadline = std::chrono::seconds(60);
// Every command prints this line after its announcement, so each expected output is "start main",
// the command's announcement, this line and then the command's result.
constexpr const char* kOpened = "Opened Service Control Manager...\n";

// True when a TCP connection to the port succeeds; used to see the running service listening and,
// after the stop, to see the upload port closed.
bool port_accepts(uint16_t port) {
    return test::RawLink(port).connected();
}

class DistnodeServiceCommandsTest : public test::DistnodeRunTest {
protected:
    // The base SetUp skips without making m_run, so returning on a skip keeps the lines below from
    // using a null pointer. m_scm_dir names the scm directory of the run's tree, where every
    // ServiceManager in this fixture keeps its service records.
    void SetUp() override {
        DistnodeRunTest::SetUp();
        if (IsSkipped())
            return;
        m_run->write_config("");
        m_scm_dir = m_run->tree().path("scm");
    }
    // Kills the service's process when a test ended before its stop, for instance on a failed
    // assertion; m_service_pid stays zero until a start was seen, so nothing is killed then.
    void TearDown() override {
        if (m_service_pid > 0 && test::process_running(m_service_pid))
            ::kill(m_service_pid, SIGKILL);
    }

    // Runs `distnode <word>` to its end; returns its standard output.
    std::string command(const std::string& word, int expected_exit = 0) {
        const std::unique_ptr<ProgramProcess> p = m_run->spawn({{word}, {}, {}});
        if (p == nullptr) {
            ADD_FAILURE() << "cannot start " << word;
            return std::string();
        }
        // These checks record failures but go on, so a bad command still returns its output for
        // the caller's comparison; standard error must stay empty.
        EXPECT_TRUE(p->wait_exit(kDeadline)) << word;
        EXPECT_EQ(expected_exit, p->exit_code()) << word;
        EXPECT_EQ("", p->stderr_text()) << word;
        return p->stdout_text();
    }
    // Reads the service's state from the same scm directory the commands used; a failed query is a
    // test failure and leaves s with its default values.
    ServiceStatus status() {
        ServiceStatus s;
        EXPECT_EQ(0, ServiceManager(m_scm_dir).query_status("TarnDistServer", s));
        return s;
    }

    std::string m_scm_dir;
    pid_t m_service_pid = 0;
};

TEST_F(DistnodeServiceCommandsTest, InstallStartStopUnstall) {
    EXPECT_EQ(std::string("start main\nInstalling TarnDistServer ...\n") + kOpened +
                  "Service successfully installed.\n",
              command("install"));
    ServiceConfig config;
    ASSERT_EQ(0, ServiceManager(m_scm_dir).open_service("TarnDistServer", &config));
    EXPECT_EQ(m_run->tree().binary(), config.binary_path);
    EXPECT_EQ(kServiceAutoStart, config.start_type);

    // A second install, with the word in capitals, meets the existing record and reports it with a
    // different last line.
    EXPECT_EQ(std::string("start main\nInstalling TarnDistServer ...\n") + kOpened +
                  "TarnDistServer sever has installed!\n",
              command("INSTALL"));

    EXPECT_EQ(std::string("start main\nstart Service...\n") + kOpened + "start service success\n",
              command("start"));
    ServiceStatus running = status();
    // Stored before the assertions below so that TearDown can kill this process if one of them
    // ends the test.
    m_service_pid = running.pid;
    ASSERT_EQ(kServiceRunning, running.current_state);
    ASSERT_GT(running.pid, 0);
    // The service process runs with the tree's bin directory as its working directory, read from
    // its /proc cwd link.
    EXPECT_EQ(m_run->tree().path("bin"),
              std::filesystem::read_symlink("/proc/" + std::to_string(running.pid) + "/cwd"));
    for (uint16_t port : {kRunUploadPort, kRunAdminPort, kRunMonitorPort}) {
        EXPECT_TRUE(port_accepts(port)) << port;
    }

    EXPECT_EQ(std::string("start main\nstart Service...\n") + kOpened +
                  "the service is already on runing.\n",
              command("start"));
    // The second start must leave the first process serving, under the same pid.
    EXPECT_EQ(running.pid, status().pid);

    EXPECT_EQ(std::string("start main\nstop Service...\n") + kOpened +
                  "Service currently active.  Stopping service...\nservice has stoped\n",
              command("stop"));
    ServiceStatus stopped = status();
    EXPECT_EQ(kServiceStopped, stopped.current_state);
    EXPECT_EQ(0u, stopped.win32_exit_code);
    EXPECT_EQ(0u, stopped.service_specific_exit_code);
    // The process may still be on its way out just after its STOPPED report.
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    // Polls every 10 ms until the process is gone or the deadline passes.
    while (test::process_running(running.pid) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(test::process_running(running.pid));
    EXPECT_FALSE(port_accepts(kRunUploadPort));

    EXPECT_EQ(std::string("start main\nRemoving Service...\n") + kOpened +
                  "Service successfully removed.\n",
              command("unstall"));
    // Removing the service deletes its record file from the scm directory.
    EXPECT_FALSE(std::filesystem::exists(m_scm_dir + "/TarnDistServer"));
}

// Without its configuration file the service fails at start-up, and the manager's status keeps the
// failure: stopped, a service-specific error, and the code 10002 that DistnodeTest also expects
// for a missing configuration.
TEST_F(DistnodeServiceCommandsTest, StartUpFailureIsKeptInTheStatus) {
    m_run->tree().remove("conf/distserver.conf");
    // Its output is checked by the other test; here it only makes the record the start needs.
    command("install");
    EXPECT_EQ(std::string("start main\nstart Service...\n") + kOpened +
                  "error happen when start service!\n",
              command("start"));
    ServiceStatus s = status();
    EXPECT_EQ(kServiceStopped, s.current_state);
    EXPECT_EQ(static_cast<uint32_t>(kErrorServiceSpecificError), s.win32_exit_code);
    EXPECT_EQ(10002u, s.service_specific_exit_code);
}

}  // namespace
}  // namespace tarn
