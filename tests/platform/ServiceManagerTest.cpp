/*
 * Exercises ServiceManager, which keeps each service as a directory under the manager directory
 * holding service.conf and a status file, and which spawns, stops and deletes service processes.
 * The fixture opens the manager on the tree's directory before each test, creates services from a
 * fixed config, and polls status until a wanted state. Tests check name rules, the stored text,
 * the spawned process's surroundings, how status reads when the recorded process is gone, and
 * delayed deletion of a running service.
 */
#include "platform/ServiceManager.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "ServiceTestSupport.h"

namespace tarn {
namespace {

using test::eventually;
using test::read_file;

class ServiceManagerTest : public ::testing::Test {
protected:
    // ASSERT in SetUp ends the test before its body if the manager cannot be opened.
    void SetUp() override { ASSERT_EQ(0, scm.open()); }

    ServiceConfig config(const std::string& name = "TarnDistServer",
                         const std::string& display = "Tarn Test Service") const {
        ServiceConfig c;
        c.service_name = name;
        c.display_name = display;
        c.binary_path = tree.binary;
        c.description = "Tarn发行服务";
        return c;
    }
    ServiceStatus status(const std::string& name = "TarnDistServer") {
        ServiceStatus s;
        EXPECT_EQ(0, scm.query_status(name, s));
        return s;
    }
    bool reaches(uint32_t state, const std::string& name = "TarnDistServer") {
        // Polls the status until the state matches or eventually gives up; each failed query along
        // the way is also recorded.
        return eventually([&] { return status(name).current_state == state; });
    }
    // Starts the installed service and waits until it runs.
    pid_t start_running(const std::string& name = "TarnDistServer") {
        EXPECT_EQ(0, scm.start_service(name));
        pid_t pid = status(name).pid;
        // Tracked before the wait, so the tree can end the process even if it never reaches
        // running.
        tree.track(pid);
        EXPECT_TRUE(reaches(kServiceRunning, name));
        return pid;
    }
    std::string service_dir(const std::string& name = "TarnDistServer") const {
        return tree.scm_dir + "/" + name;
    }

    test::ServiceTree tree;
    ServiceManager scm{tree.scm_dir};
};

TEST_F(ServiceManagerTest, OpenFailsWithAccessDeniedWhenTheDirectoryCannotBeMade) {
    std::string file = tree.dir.write("plain-file", "x");
    // Both a path beneath a regular file and a path that is itself a regular file yield the
    // access-denied code.
    EXPECT_EQ(kErrorAccessDenied, ServiceManager(file + "/scm").open());
    EXPECT_EQ(kErrorAccessDenied, ServiceManager(file).open());
}

TEST_F(ServiceManagerTest, CreateStoresTheConfiguration) {
    ASSERT_EQ(0, scm.create_service(config()));
    EXPECT_EQ(
        "service_name=TarnDistServer\n"
        "display_name=Tarn Test Service\n"
        "binary_path=" +
            tree.binary +
            "\n"
            "start_type=2\n"
            "error_control=1\n"
            "service_type=16\n"
            "description=Tarn发行服务\n",
        read_file(service_dir() + "/service.conf"));

    // Names match without regard to case: set in lower case, opened in upper case, and the stored
    // spelling comes back.
    ASSERT_EQ(0, scm.set_description("tarndistserver", "other text"));
    ServiceConfig read;
    ASSERT_EQ(0, scm.open_service("TARNDISTSERVER", &read));
    EXPECT_EQ("TarnDistServer", read.service_name);
    EXPECT_EQ(tree.binary, read.binary_path);
    EXPECT_EQ("other text", read.description);
    // A newly created service reads as stopped.
    EXPECT_EQ(kServiceStopped, status().current_state);
}

TEST_F(ServiceManagerTest, CreateAndOpenRefuseWithTheirErrorNumbers) {
    ASSERT_EQ(0, scm.create_service(config()));
    // The same name in any case is an existing service. Display names clash case-insensitively
    // with other display names and with service names in either direction. Empty, dot-dot, slash
    // and newline names are invalid, and a newline in the display name is a bad parameter.
    struct Case {
        ServiceConfig config;
        int error;
    } cases[] = {
        {config("TarnDistServer", "Another Name"), kErrorServiceExists},
        {config("tarndistSERVER", "Another Name"), kErrorServiceExists},
        {config("TarnOther", "tarn test service"), kErrorDuplicateServiceName},
        {config("TarnOther", "TarnDistServer"), kErrorDuplicateServiceName},
        {config("Tarn Test Service", "Unused"), kErrorDuplicateServiceName},
        {config("", "x"), kErrorInvalidName},
        {config("..", "x"), kErrorInvalidName},
        {config("a/b", "x"), kErrorInvalidName},
        {config("a\nb", "x"), kErrorInvalidName},
        {config("TarnOther", "two\nlines"), kErrorInvalidParameter},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error, scm.create_service(c.config)) << c.config.service_name;
    }
    ServiceStatus s;
    EXPECT_EQ(kErrorServiceDoesNotExist, scm.open_service("TarnMissing"));
    // A path-like name does not reach the manager directory itself.
    EXPECT_EQ(kErrorServiceDoesNotExist, scm.open_service("../scm"));
    EXPECT_EQ(kErrorServiceDoesNotExist, scm.query_status("TarnMissing", s));
    EXPECT_EQ(kErrorServiceDoesNotExist, scm.start_service("TarnMissing"));
    EXPECT_EQ(kErrorServiceDoesNotExist, scm.delete_service("TarnMissing"));
    EXPECT_EQ(kErrorServiceDoesNotExist,
              scm.control_service("TarnMissing", kServiceControlStop, s));
}

TEST_F(ServiceManagerTest, StartSpawnsTheServiceAndStopEndsIt) {
    ASSERT_EQ(0, scm.create_service(config()));
    pid_t pid = start_running();
    ASSERT_GT(pid, 0);

    std::string text = read_file(service_dir() + "/status");
    // pid_start is the last entry and its value changes from run to run, so only the text before
    // it is compared.
    size_t start_time = text.find("pid_start=");
    ASSERT_NE(std::string::npos, start_time);
    EXPECT_EQ(
        "service_type=16\nstate=4\ncontrols_accepted=7\nwin32_exit_code=0\n"
        "service_exit_code=0\ncheck_point=0\nwait_hint=5000\npid=" +
            std::to_string(pid) + "\n",
        text.substr(0, start_time));
    std::string proc = "/proc/" + std::to_string(pid);
    // The service runs in the binary's directory, with its standard streams on /dev/null, as
    // leader of its own session, with its name and the manager directory in its environment and no
    // arguments.
    EXPECT_EQ(tree.bin_dir, std::filesystem::read_symlink(proc + "/cwd").string());
    for (const char* fd : {"/fd/0", "/fd/1", "/fd/2"}) {
        EXPECT_EQ("/dev/null", std::filesystem::read_symlink(proc + fd).string()) << fd;
    }
    EXPECT_EQ(pid, getsid(pid));
    std::string environ = read_file(proc + "/environ");
    EXPECT_NE(std::string::npos,
              environ.find(std::string("TARN_SCM_SERVICE=TarnDistServer") + '\0'));
    EXPECT_NE(std::string::npos, environ.find("TARN_SCM_DIR=" + tree.scm_dir + '\0'));
    std::string cmdline = read_file(proc + "/cmdline");
    EXPECT_EQ(tree.binary + '\0', cmdline);  // no arguments

    // A second start while the service runs is refused.
    EXPECT_EQ(kErrorServiceAlreadyRunning, scm.start_service("TarnDistServer"));

    ServiceStatus before;
    // control_service fills in the status as it was before the stop, still running.
    ASSERT_EQ(0, scm.control_service("TarnDistServer", kServiceControlStop, before));
    EXPECT_EQ(kServiceRunning, before.current_state);
    ASSERT_TRUE(reaches(kServiceStopped));
    EXPECT_TRUE(eventually([&] { return !test::process_running(pid); }));
    EXPECT_EQ(0u, status().win32_exit_code);
    // Stopping a service that has already stopped is refused as not active.
    EXPECT_EQ(kErrorServiceNotActive,
              scm.control_service("TarnDistServer", kServiceControlStop, before));

    // A stopped service starts again.
    start_running();
}

TEST_F(ServiceManagerTest, StopIsRefusedWhileTheServiceAcceptsNoStop) {
    tree.set_mode("slow-start");
    ASSERT_EQ(0, scm.create_service(config()));
    ASSERT_EQ(0, scm.start_service("TarnDistServer"));
    tree.track(status().pid);
    // Waiting for check point 2 makes sure the service is inside its start-pending reports when
    // the stop is sent.
    ASSERT_TRUE(eventually([&] { return status().check_point >= 2; }));
    ServiceStatus s;
    // A stop is refused while start is pending, yet the status is still filled in; a pause gets a
    // different error, invalid control.
    EXPECT_EQ(kErrorServiceCannotAcceptCtrl,
              scm.control_service("TarnDistServer", kServiceControlStop, s));
    EXPECT_EQ(kServiceStartPending, s.current_state);
    EXPECT_EQ(kErrorInvalidServiceControl,
              scm.control_service("TarnDistServer", kServiceControlPause, s));
}

TEST_F(ServiceManagerTest, ServiceSpecificExitCodeIsKept) {
    tree.set_mode("fail");
    ASSERT_EQ(0, scm.create_service(config()));
    ASSERT_EQ(0, scm.start_service("TarnDistServer"));
    tree.track(status().pid);
    ASSERT_TRUE(reaches(kServiceStopped));
    ServiceStatus s = status();
    // The failing service's own code is kept beside the service-specific marker in the general
    // exit code.
    EXPECT_EQ(static_cast<uint32_t>(kErrorServiceSpecificError), s.win32_exit_code);
    EXPECT_EQ(10004u, s.service_specific_exit_code);
}

TEST_F(ServiceManagerTest, ServiceEndingWithoutFinalReportReadsAsAborted) {
    tree.set_mode("no-report");
    ASSERT_EQ(0, scm.create_service(config()));
    ASSERT_EQ(0, scm.start_service("TarnDistServer"));
    tree.track(status().pid);
    ASSERT_TRUE(reaches(kServiceStopped));
    // A process that ends without reporting its stop reads as aborted.
    EXPECT_EQ(static_cast<uint32_t>(kErrorProcessAborted), status().win32_exit_code);
}

TEST_F(ServiceManagerTest, RecordedProcessThatIsGoneReadsAsStopped) {
    ASSERT_EQ(0, scm.create_service(config()));
    // The child exits at once but is not reaped, so its pid stays as a zombie until the waitpid
    // below.
    pid_t exited = fork();
    if (exited == 0)
        _exit(0);
    ASSERT_TRUE(eventually([&] { return !test::process_running(exited); }));  // a zombie now

    // Two records whose pid has no matching live process: a zombie, and this test's own pid with a
    // pid_start that does not match it.
    struct Case {
        const char* what;
        std::string pid_lines;
    } cases[] = {
        {"zombie", "pid=" + std::to_string(exited) + "\n"},
        {"pid reused by another process", "pid=" + std::to_string(getpid()) + "\npid_start=1\n"},
    };
    for (const auto& c : cases) {
        // The status file is rewritten by hand for each case; both must read as stopped, aborted
        // and with pid 0.
        tree.dir.write("scm/TarnDistServer/status",
                       "state=4\ncontrols_accepted=7\nwin32_exit_code=0\nservice_exit_code=0\n"
                       "check_point=0\nwait_hint=0\n" +
                           c.pid_lines);
        ServiceStatus s = status();
        EXPECT_EQ(kServiceStopped, s.current_state) << c.what;
        EXPECT_EQ(static_cast<uint32_t>(kErrorProcessAborted), s.win32_exit_code) << c.what;
        EXPECT_EQ(0, s.pid) << c.what;
    }
    waitpid(exited, nullptr, 0);
    ServiceStatus s = status();  // reaped: the pid does not exist at all
    EXPECT_EQ(kServiceStopped, s.current_state);

    // The recorded process really running reads as it reported.
    tree.dir.write("scm/TarnDistServer/status",
                   "state=4\ncontrols_accepted=7\npid=" + std::to_string(getpid()) + "\n");
    // A live pid with no pid_start line is taken at its word, so the written running state is
    // returned.
    EXPECT_EQ(kServiceRunning, status().current_state);
}

TEST_F(ServiceManagerTest, DeleteRemovesAStoppedServiceAtOnce) {
    ASSERT_EQ(0, scm.create_service(config()));
    // A stopped service's directory goes at once, and the name can be created again.
    ASSERT_EQ(0, scm.delete_service("TarnDistServer"));
    EXPECT_FALSE(std::filesystem::exists(service_dir()));
    EXPECT_EQ(kErrorServiceDoesNotExist, scm.open_service("TarnDistServer"));
    EXPECT_EQ(0, scm.create_service(config()));
}

TEST_F(ServiceManagerTest, DeletedRunningServiceGoesWhenItStops) {
    ASSERT_EQ(0, scm.create_service(config()));
    start_running();
    // Deleting a running service only marks it: the directory stays, and delete, create and start
    // are refused until the process stops.
    ASSERT_EQ(0, scm.delete_service("TarnDistServer"));
    EXPECT_TRUE(std::filesystem::exists(service_dir()));
    EXPECT_EQ(kErrorServiceMarkedForDelete, scm.delete_service("TarnDistServer"));
    EXPECT_EQ(kErrorServiceMarkedForDelete, scm.create_service(config()));
    EXPECT_EQ(kErrorServiceMarkedForDelete, scm.start_service("TarnDistServer"));

    ServiceStatus s;
    ASSERT_EQ(0, scm.control_service("TarnDistServer", kServiceControlStop, s));
    // The directory is removed once the stop completes, after which the name is free again.
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(service_dir()); }));
    EXPECT_EQ(0, scm.create_service(config()));
}

TEST_F(ServiceManagerTest, StartOfAMissingBinaryFails) {
    ServiceConfig c = config();
    c.binary_path = tree.bin_dir + "/no-such-program";
    ASSERT_EQ(0, scm.create_service(c));
    // A missing binary fails the start, and the status records that same error as the exit code,
    // with the service stopped.
    EXPECT_EQ(kErrorFileNotFound, scm.start_service("TarnDistServer"));
    ServiceStatus s = status();
    EXPECT_EQ(kServiceStopped, s.current_state);
    EXPECT_EQ(static_cast<uint32_t>(kErrorFileNotFound), s.win32_exit_code);
}

}  // namespace
}  // namespace tarn
