// updwatch's service commands end to end: installed, started through the service manager,
// stopped and removed, with the messages operators know.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/ServiceManager.h"
#include "support/ProgramProcess.h"
#include "support/RuntimeTree.h"

namespace tarn {
namespace {

using test::ProgramProcess;
using test::RuntimeTree;

constexpr const char* kService = "TarnDistServerUpdate";
// Printed by install, start, stop and unstall after their first line; status never prints it.
constexpr const char* kOpened = "Opened Service Control Manager...\n";

class UpdwatchServiceCommandsTest : public ::testing::Test {
protected:
    // With logging switched off, standard output holds only the command messages, so the tests
    // below can compare it exactly.
    void SetUp() override {
#ifndef UPDWATCH_PATH
        GTEST_SKIP() << "updwatch is not part of this build";
#else
        m_tree = std::make_unique<RuntimeTree>(UPDWATCH_PATH);
        m_tree->write("conf/log4c_updatemonitorsvr.properties", "log4cplus.rootLogger=OFF\n");
        // Passed to each command as TARN_SCM_DIR, so every command and every later query use this
        // tree's service manager state.
        m_scm_dir = m_tree->path("scm");
#endif
    }
    // If an assertion stopped the test while the service still ran, its process is killed here so
    // it does not outlive the test; m_tree is null when SetUp skipped.
    void TearDown() override {
        ServiceStatus status;
        if (m_tree && ServiceManager(m_scm_dir).query_status(kService, status) == 0 &&
            status.pid > 0 && status.current_state != kServiceStopped) {
            ::kill(status.pid, SIGKILL);
        }
    }

    // Runs `updwatch <word>` to its end; returns its standard output.
    std::string command(const std::string& word) {
        ProgramProcess p;
        // Each run writes its output under its own numbered directory, cmd1, cmd2 and so on.
        EXPECT_TRUE(p.start(m_tree->binary(), {word}, m_tree->root(),
                            {{"TARN_SCM_DIR", m_scm_dir}, {"TARN_SCM_SERVICE", ""}},
                            m_tree->path("cmd" + std::to_string(++m_runs))));
        // Every command, including a repeated install, must finish within 120 seconds and exit 0.
        EXPECT_TRUE(p.wait_exit(std::chrono::seconds(120))) << word;
        EXPECT_EQ(0, p.exit_code()) << word;
        return p.stdout_text();
    }

    std::unique_ptr<RuntimeTree> m_tree;
    std::string m_scm_dir;
    int m_runs = 0;
};

TEST_F(UpdwatchServiceCommandsTest, InstallStartStopUnstall) {
    // The program name plus one command word gives argc 2 in every run.
    const std::string banner = "start main argc:2\n";
    EXPECT_EQ(banner + "Installing TarnDistServerUpdate ...\n" + kOpened +
                  "Service successfully installed.\n",
              command("install"));
    ServiceConfig config;
    ASSERT_EQ(0, ServiceManager(m_scm_dir).open_service(kService, &config));
    EXPECT_EQ("Tarn Accelerate Service Update", config.display_name);
    EXPECT_EQ("Tarn发行升级服务", config.description);
    EXPECT_EQ(m_tree->binary(), config.binary_path);
    EXPECT_EQ(kServiceAutoStart, config.start_type);
    // The upper-case word also installs, finds the service already present and still exits 0.
    EXPECT_EQ(banner + "Installing TarnDistServerUpdate ...\n" + kOpened +
                  "TarnDistServerUpdate sever has installed!\n",
              command("INSTALL"));

    EXPECT_EQ(banner + "start Service...\n" + kOpened + "start service success\n",
              command("start"));
    ServiceStatus running;
    ASSERT_EQ(0, ServiceManager(m_scm_dir).query_status(kService, running));
    EXPECT_EQ(kServiceRunning, running.current_state);
    EXPECT_EQ(7u, running.controls_accepted);
    // The running service's working directory, read through /proc, is bin.
    EXPECT_EQ(m_tree->path("bin"),
              std::filesystem::read_symlink("/proc/" + std::to_string(running.pid) + "/cwd"));

    EXPECT_EQ(banner + "stop Service...\n" + kOpened +
                  "Service currently active.  Stopping service...\nservice has stoped\n",
              command("stop"));
    ServiceStatus stopped;
    ASSERT_EQ(0, ServiceManager(m_scm_dir).query_status(kService, stopped));
    EXPECT_EQ(kServiceStopped, stopped.current_state);
    // A clean stop leaves an exit code of 0.
    EXPECT_EQ(0u, stopped.win32_exit_code);

    EXPECT_EQ(banner + "Removing Service...\n" + kOpened + "Service successfully removed.\n",
              command("unstall"));
    EXPECT_FALSE(std::filesystem::exists(m_scm_dir + "/" + kService));
    // Once the service is removed, status prints only the banner.
    EXPECT_EQ(banner, command("status"));
}

}  // namespace
}  // namespace tarn
