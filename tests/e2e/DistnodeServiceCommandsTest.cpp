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
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/ServiceManager.h"
#include "support/ProgramProcess.h"
#include "support/RuntimeTree.h"

namespace tarn {
namespace {

using test::ProgramProcess;
using test::RuntimeTree;

constexpr uint16_t kUploadPort = 18000;
constexpr uint16_t kAdminPort = 13078;
constexpr uint16_t kMonitorPort = 7352;
const auto kDeadline = std::chrono::seconds(60);
constexpr const char* kOpened = "Opened Service Control Manager...\n";

bool port_accepts(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

bool process_gone(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

class DistnodeServiceCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!test::enter_private_network(why)) {
            GTEST_SKIP() << why;
        }
        m_tree = std::make_unique<RuntimeTree>(DISTNODE_PATH);
        m_tree->write_console_logging("conf/log4c_distserver.properties");
        m_tree->write("conf/distserver.conf",
                      "distserver.upload.server.port=" + std::to_string(kUploadPort) +
                          "\ndistserver.admin.server.port=" + std::to_string(kAdminPort) + "\n");
        m_scm_dir = m_tree->path("scm");
    }
    void TearDown() override {
        if (m_service_pid > 0 && !process_gone(m_service_pid))
            ::kill(m_service_pid, SIGKILL);
    }

    // Runs `distnode <word>` to its end; returns its standard output.
    std::string command(const std::string& word, int expected_exit = 0) {
        ProgramProcess p;
        const std::string prefix = m_tree->path("cmd-" + word + std::to_string(++m_runs));
        EXPECT_TRUE(p.start(m_tree->binary(), {word}, m_tree->root(),
                            {{"TARN_SCM_DIR", m_scm_dir}, {"TARN_SCM_SERVICE", ""}}, prefix));
        EXPECT_TRUE(p.wait_exit(kDeadline)) << word;
        EXPECT_EQ(expected_exit, p.exit_code()) << word;
        EXPECT_EQ("", p.stderr_text()) << word;
        return p.stdout_text();
    }
    ServiceStatus status() {
        ServiceStatus s;
        EXPECT_EQ(0, ServiceManager(m_scm_dir).query_status("TarnDistServer", s));
        return s;
    }

    std::unique_ptr<RuntimeTree> m_tree;
    std::string m_scm_dir;
    pid_t m_service_pid = 0;
    int m_runs = 0;
};

TEST_F(DistnodeServiceCommandsTest, InstallStartStopUnstall) {
    EXPECT_EQ(std::string("start main\nInstalling TarnDistServer ...\n") + kOpened +
                  "Service successfully installed.\n",
              command("install"));
    ServiceConfig config;
    ASSERT_EQ(0, ServiceManager(m_scm_dir).open_service("TarnDistServer", &config));
    EXPECT_EQ(m_tree->binary(), config.binary_path);
    EXPECT_EQ(kServiceAutoStart, config.start_type);

    EXPECT_EQ(std::string("start main\nInstalling TarnDistServer ...\n") + kOpened +
                  "TarnDistServer sever has installed!\n",
              command("INSTALL"));

    EXPECT_EQ(std::string("start main\nstart Service...\n") + kOpened + "start service success\n",
              command("start"));
    ServiceStatus running = status();
    m_service_pid = running.pid;
    ASSERT_EQ(kServiceRunning, running.current_state);
    ASSERT_GT(running.pid, 0);
    EXPECT_EQ(m_tree->path("bin"),
              std::filesystem::read_symlink("/proc/" + std::to_string(running.pid) + "/cwd"));
    for (uint16_t port : {kUploadPort, kAdminPort, kMonitorPort}) {
        EXPECT_TRUE(port_accepts(port)) << port;
    }

    EXPECT_EQ(std::string("start main\nstart Service...\n") + kOpened +
                  "the service is already on runing.\n",
              command("start"));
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
    while (!process_gone(running.pid) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(process_gone(running.pid));
    EXPECT_FALSE(port_accepts(kUploadPort));

    EXPECT_EQ(std::string("start main\nRemoving Service...\n") + kOpened +
                  "Service successfully removed.\n",
              command("unstall"));
    EXPECT_FALSE(std::filesystem::exists(m_scm_dir + "/TarnDistServer"));
}

TEST_F(DistnodeServiceCommandsTest, StartUpFailureIsKeptInTheStatus) {
    m_tree->remove("conf/distserver.conf");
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
