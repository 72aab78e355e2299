// Both services installed, started, stopped and removed through the library, with the real
// distnode as the main service. The update service is updwatch where the build has it, and
// otherwise the platform tests' small service program standing in for it under its name.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SetupKitTestSupport.h"
#include "platform/ServiceManager.h"
#include "support/DistnodeRun.h"

#ifdef DISTNODE_PATH
namespace tarn {
namespace {

using test::call;
using test::SetupKitLibrary;

#ifdef UPDWATCH_PATH
constexpr const char* kUpdateProgram = UPDWATCH_PATH;
#else
constexpr const char* kUpdateProgram = TARN_TEST_SERVICE_BINARY;
#endif

constexpr const char* kMain = "TarnDistServer";
constexpr const char* kUpdate = "TarnDistServerUpdate";
const auto kDeadline = std::chrono::seconds(60);

class ServiceLifecycleTest : public test::SetupKitTest {
protected:
    void SetUp() override {
        SetupKitTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // distnode listens on fixed ports.
        std::string why;
        if (!test::enter_private_network(why))
            GTEST_SKIP() << why;
        m_run = std::make_unique<test::DistnodeRun>(DISTNODE_PATH);
        m_run->write_config("");
        // Installed in the same directory as distnode, as the installer does.
        m_update_binary =
            m_run->tree().path("bin/" + std::filesystem::path(kUpdateProgram).filename().string());
        std::filesystem::copy_file(kUpdateProgram, m_update_binary);
        m_run->tree().write("bin/name", kUpdate);  // the stand-in's service name
        m_run->tree().write("conf/adminsvr.conf", "admin.monitor=127.0.0.1\n");
        m_run->tree().write_console_logging("conf/log4c_updatemonitorsvr.properties");
    }
    void TearDown() override {
        for (pid_t pid : m_pids) {
            if (test::process_running(pid))
                ::kill(pid, SIGKILL);
        }
        SetupKitTest::TearDown();
    }

    int32_t install(const char* name, const std::string& binary) {
        return SetupKitLibrary::get().path_fn(name)(binary.c_str());
    }
    void install_both() {
        ASSERT_EQ(0, install("install_distserver", m_run->tree().binary()));
        ASSERT_EQ(0, install("install_distupdateserver", m_update_binary));
        ASSERT_EQ("", take_stderr());
    }
    ServiceStatus status(const char* name) {
        ServiceStatus s;
        EXPECT_EQ(0, ServiceManager(m_scm_dir).query_status(name, s)) << name;
        if (s.pid > 0)
            m_pids.push_back(s.pid);
        return s;
    }
    // Polls the manager until the service reports `state`.
    bool reaches(const char* name, uint32_t state) {
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (status(name).current_state != state) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    std::unique_ptr<test::DistnodeRun> m_run;
    std::string m_update_binary;
    std::vector<pid_t> m_pids;
};

TEST_F(ServiceLifecycleTest, InstallingTwiceKeepsTheFirstInstallation) {
    install_both();
    EXPECT_EQ(0, install("install_distserver", "/elsewhere/distnode"));
    EXPECT_EQ(0, install("install_distupdateserver", "/elsewhere/updwatch"));
    EXPECT_EQ(
        "安装: Tarn发行服务已经存在！错误码: 1073\n"
        "安装: Tarn发行升级服务已经存在！错误码: 1073\n",
        take_stderr());

    struct Expected {
        const char* name;
        const char* display_name;
        const char* description;
        std::string binary;
    };
    for (const Expected& e :
         {Expected{kMain, "Tarn Accelerate Service", "Tarn发行服务", m_run->tree().binary()},
          Expected{kUpdate, "Tarn Accelerate Service Update", "Tarn发行升级服务",
                   m_update_binary}}) {
        ServiceConfig config;
        ASSERT_EQ(0, ServiceManager(m_scm_dir).open_service(e.name, &config)) << e.name;
        EXPECT_EQ(e.display_name, config.display_name);
        EXPECT_EQ(e.description, config.description);
        EXPECT_EQ(e.binary, config.binary_path);
        EXPECT_EQ(kServiceAutoStart, config.start_type);
        EXPECT_EQ(kServiceOwnProcess, config.service_type);
        EXPECT_EQ(kServiceErrorNormal, config.error_control);
    }
}

TEST_F(ServiceLifecycleTest, StartStopAndRemoveBothServices) {
    install_both();

    // distnode starts the update service itself on its way up.
    ASSERT_EQ(0, call("start_distserver"));
    EXPECT_EQ("", take_stderr());
    const ServiceStatus main = status(kMain);
    ASSERT_EQ(kServiceRunning, main.current_state);
    EXPECT_EQ(0, call("start_distserver"));
    EXPECT_EQ("启动: Tarn发行服务正在运行！错误码: 1056\n", take_stderr());
    EXPECT_EQ(main.pid, status(kMain).pid);

    ASSERT_TRUE(reaches(kUpdate, kServiceRunning));
    const pid_t update_pid = status(kUpdate).pid;
    EXPECT_EQ(0, call("start_distupdateserver"));
    EXPECT_EQ("", take_stderr());  // the update service is started silently
    EXPECT_EQ(update_pid, status(kUpdate).pid);

    EXPECT_EQ(0, call("stop_distserver"));
    EXPECT_EQ(kServiceStopped, status(kMain).current_state);
    EXPECT_EQ(0u, status(kMain).win32_exit_code);
    EXPECT_EQ(0, call("un_stop_distupdateserver"));
    EXPECT_EQ(kServiceStopped, status(kUpdate).current_state);
    EXPECT_EQ("", take_stderr());

    // Stopping what has stopped succeeds, after the pause that lets the files go.
    for (const char* stop : {"stop_distserver", "un_stop_distserver", "stop_distupdateserver"}) {
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(0, call(stop)) << stop;
        EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::seconds(1)) << stop;
    }
    EXPECT_EQ("", take_stderr());

    EXPECT_EQ(0, call("unstall_distserver"));
    EXPECT_EQ(0, call("un_unstall_distupdateserver"));
    EXPECT_EQ("", take_stderr());
    EXPECT_FALSE(std::filesystem::exists(m_scm_dir + "/" + kMain));
    EXPECT_FALSE(std::filesystem::exists(m_scm_dir + "/" + kUpdate));
    EXPECT_EQ(0, call("unstall_distserver"));
    EXPECT_EQ(-1, call("unstall_distupdateserver"));
    EXPECT_EQ("", take_stderr());
}

TEST_F(ServiceLifecycleTest, UpdateServiceStartsOnItsOwn) {
    install_both();
    ASSERT_EQ(0, call("start_distupdateserver"));
    EXPECT_EQ(kServiceRunning, status(kUpdate).current_state);
    EXPECT_EQ(0, call("start_distupdateserver"));
    EXPECT_EQ(0, call("stop_distupdateserver"));
    EXPECT_EQ(kServiceStopped, status(kUpdate).current_state);
    EXPECT_EQ("", take_stderr());
}

// A service that ends during its start-up is reported at once with its exit code, not after
// the five minutes that the wait for RUNNING may take.
TEST_F(ServiceLifecycleTest, StartFailures) {
    install_both();
    std::filesystem::remove(m_update_binary);
    EXPECT_EQ(-3, call("start_distupdateserver"));
    EXPECT_EQ("启动: Tarn发行升级服务启动失败！错误码: 2\n", take_stderr());

    m_run->tree().remove("conf/distserver.conf");
    EXPECT_EQ(-6, call("start_distserver"));
    EXPECT_EQ("启动: Tarn发行服务启动失败！错误码: 1066\n", take_stderr());
    EXPECT_EQ(10002u, status(kMain).service_specific_exit_code);
}

}  // namespace
}  // namespace tarn
#endif
