// The service exports where the manager or the service is not there, and installing against
// a manager that refuses: results and messages, with no service program run.
#include <gtest/gtest.h>

#include <string>

#include "SetupKitTestSupport.h"
#include "platform/ServiceManager.h"

namespace tarn {
namespace {

using test::call;
using test::SetupKitLibrary;

// One row of a parameterised table: the export looked up by name in the library, the return code
// it must give, and the exact text it must leave on standard error.
struct ExportCase {
    const char* name;
    int32_t result;
    // The whole of standard error: the message box line, or nothing.
    const char* message;
};

// Lets gtest name each instance by its export instead of printing the bytes of the struct.
void PrintTo(const ExportCase& c, std::ostream* os) {
    *os << c.name;
}

// Adds the table parameter to SetupKitTest, which supplies the private manager directory, standard
// input on /dev/null and the standard error capture.
class ServiceErrorsTest : public test::SetupKitTest,
                          public ::testing::WithParamInterface<ExportCase> {};

class ManagerNotOpenedTest : public ServiceErrorsTest {};

TEST_P(ManagerNotOpenedTest, FailsWithItsMessage) {
    // A file where the state directory should be: the manager cannot be opened.
    m_dir.write("scm", "");
    const ExportCase& c = GetParam();
    const std::string name = c.name;
    // Exports whose names start with "install_" take a program path, so they are fetched through
    // path_fn and given a path; every other export is called with no arguments. rfind with
    // position 0 only tests the prefix: "install_distserver" takes the path form, while
    // "un_stop_distserver" does not.
    const int32_t rc = name.rfind("install_", 0) == 0
                           ? SetupKitLibrary::get().path_fn(c.name)("/opt/tarn/bin/distnode")
                           : call(c.name);
    EXPECT_EQ(c.result, rc);
    // take_stderr also truncates the capture, so each case compares only its own output.
    EXPECT_EQ(c.message, take_stderr());
}

INSTANTIATE_TEST_SUITE_P(
    AllServiceExports, ManagerNotOpenedTest,
    ::testing::Values(
        ExportCase{"install_distserver", -1,
                   "安装: Tarn发行服务安装失败，打开SCM失败！错误码: 5\n"},
        ExportCase{"install_distupdateserver", -1,
                   "安装: Tarn发行升级服务安装失败，打开SCM失败！错误码: 5\n"},
        ExportCase{"start_distserver", -1, "启动: Tarn发行服务启动失败，打开SCM失败！错误码: 5\n"},
        ExportCase{"start_distupdateserver", -1,
                   "启动: Tarn发行升级服务启动失败，打开SCM失败！错误码: 5\n"},
        ExportCase{"stop_distserver", -1, "停止: Tarn发行服务停止失败，打开SCM失败！错误码: 5\n"},
        ExportCase{"un_stop_distserver", -1,
                   "停止: Tarn发行服务停止失败，打开SCM失败！错误码: 5\n"},
        ExportCase{"stop_distupdateserver", -1,
                   "停止: Tarn发行升级服务停止失败，打开SCM失败！错误码: 5\n"},
        ExportCase{"un_stop_distupdateserver", -1,
                   "停止: Tarn发行升级服务停止失败，打开SCM失败！错误码: 5\n"},
        ExportCase{"unstall_distserver", -1,
                   "卸载: Tarn发行服务卸载失败，打开SCM失败！错误码: 5\n"},
        ExportCase{"un_unstall_distserver", -1,
                   "卸载: Tarn发行服务卸载失败，打开SCM失败！错误码: 5\n"},
        ExportCase{"unstall_distupdateserver", -1,
                   "卸载: Tarn发行升级服务卸载失败，打开SCM失败！错误码: 5\n"},
        ExportCase{"un_unstall_distupdateserver", -1,
                   "卸载: Tarn发行升级服务卸载失败，打开SCM失败！错误码: 5\n"}));

class MissingServiceTest : public ServiceErrorsTest {};

// Nothing is installed in the fresh manager directory, so every export reaches a service that does
// not exist.
TEST_P(MissingServiceTest, ResultAndMessage) {
    const ExportCase& c = GetParam();
    EXPECT_EQ(c.result, call(c.name));
    EXPECT_EQ(c.message, take_stderr());
}

// Only the uninstaller's variants tell the user about a service that is not there; removing a
// missing main service counts as done, a missing update service does not.
INSTANTIATE_TEST_SUITE_P(
    ServiceNotInstalled, MissingServiceTest,
    ::testing::Values(ExportCase{"start_distserver", -2,
                                 "启动: Tarn发行服务启动失败，打开服务失败！错误码: 1060\n"},
                      ExportCase{"start_distupdateserver", -2,
                                 "启动: Tarn发行升级服务启动失败，打开服务失败！错误码: 1060\n"},
                      ExportCase{"stop_distserver", -2, ""},
                      ExportCase{"stop_distupdateserver", -2, ""},
                      ExportCase{"un_stop_distserver", -2,
                                 "停止: Tarn发行服务停止失败，打开服务失败！错误码: 1060\n"},
                      ExportCase{"un_stop_distupdateserver", -2,
                                 "停止: Tarn发行升级服务停止失败，打开服务失败！错误码: 1060\n"},
                      ExportCase{"unstall_distserver", 0, ""},
                      ExportCase{"unstall_distupdateserver", -1, ""},
                      ExportCase{"un_unstall_distserver", -1,
                                 "卸载: Tarn发行服务卸载失败，打开服务失败！错误码: 1060\n"},
                      ExportCase{"un_unstall_distupdateserver", -1,
                                 "卸载: Tarn发行升级服务卸载失败，打开服务失败！错误码: 1060\n"}));

class InstallTest : public test::SetupKitTest {};

TEST_F(InstallTest, AnotherServiceWithTheDisplayNameIsRefused) {
    // Registers a service under another name but with the display name the update service uses, so
    // installing the update service collides on that name alone.
    ServiceManager scm(m_scm_dir);
    ASSERT_EQ(0, scm.open());
    ServiceConfig other;
    other.service_name = "SomeoneElse";
    other.display_name = "Tarn Accelerate Service Update";
    other.binary_path = "/usr/bin/true";
    ASSERT_EQ(0, scm.create_service(other));

    EXPECT_EQ(-2, SetupKitLibrary::get().path_fn("install_distupdateserver")("/opt/tarn/updwatch"));
    EXPECT_EQ("安装: Tarn发行升级服务安装失败，已经存在相同名字服务！错误码: 1078\n",
              take_stderr());
    // The refused install must leave nothing registered under the update service's name.
    EXPECT_EQ(kErrorServiceDoesNotExist, scm.open_service("TarnDistServerUpdate"));
}

TEST_F(InstallTest, MissingProgramPathIsAnOtherFailure) {
    SetupKitPathFn install = SetupKitLibrary::get().path_fn("install_distserver");
    // A null path and an empty path are refused alike: -4 each time and one message per call.
    EXPECT_EQ(-4, install(nullptr));
    EXPECT_EQ(-4, install(""));
    EXPECT_EQ(
        "安装: Tarn发行服务安装失败！错误码: 87\n"
        "安装: Tarn发行服务安装失败！错误码: 87\n",
        take_stderr());
    // Neither failed call may leave a service behind.
    EXPECT_EQ(kErrorServiceDoesNotExist, ServiceManager(m_scm_dir).open_service("TarnDistServer"));
}

// The manager starts the program from another process and directory than the installer's.
TEST_F(InstallTest, ProgramPathIsStoredAbsoluteWithSlashes) {
    // Makes the temporary directory the working directory, so the relative path below resolves
    // against it.
    ASSERT_EQ(0, ::chdir(m_dir.path().c_str()));
    // The backslash path is relative: with the working directory at m_dir, "bin\\distnode" must be
    // stored as m_dir.path() + "/bin/distnode".
    EXPECT_EQ(0, SetupKitLibrary::get().path_fn("install_distserver")("bin\\distnode"));
    ServiceConfig config;
    ASSERT_EQ(0, ServiceManager(m_scm_dir).open_service("TarnDistServer", &config));
    EXPECT_EQ(m_dir.path() + "/bin/distnode", config.binary_path);
    // Moves out of the directory that m_dir owns before the fixture removes it.
    ASSERT_EQ(0, ::chdir("/"));
}

}  // namespace
}  // namespace tarn
