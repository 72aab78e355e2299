/*
 * Drives ServiceCommands, the install, start, stop and unstall command words of a service program,
 * against a temporary service tree and checks each exact console text, return code and key-wait
 * count. The fixture's run builds ServiceCommands over a string stream, swaps the blocking key
 * wait for a counter, then asks ServiceManager for the service's pid so the tree can track the
 * spawned process. Later tests run the real binary as a child, passing the manager directory
 * through kScmDirEnv, to check the command line, exit codes and the key wait on a pseudo-terminal.
 */
#include "platform/ServiceCommands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "ServiceTestSupport.h"

namespace tarn {
namespace {

using test::Child;

// Printed once the manager directory opens; the failure cases show it is absent when the manager
// cannot be opened.
constexpr const char* kOpened = "Opened Service Control Manager...\n";

class ServiceCommandsTest : public ::testing::Test {
protected:
    ServiceProgram program() const {
        ServiceProgram p;
        p.service_name = "TarnDistServer";
        p.display_name = "Tarn Accelerate Service";
        p.description = "Tarn发行服务";
        // The tree's binary and manager directory, so every command acts only inside the temporary
        // tree.
        p.binary_path = tree.binary;
        p.scm_dir = tree.scm_dir;
        // Enough polls for a slow sanitizer build, short enough that nothing waits long.
        p.start_poll_interval = std::chrono::milliseconds(20);
        p.stop_poll_interval = std::chrono::milliseconds(50);
        return p;
    }
    // Runs one command word; returns its exit code and leaves its output in `out`.
    int run(const std::string& word, ServiceProgram p) {
        // Clears the previous command's text so each comparison sees the output of one run only.
        out.str("");
        ServiceCommands commands(std::move(p), out);
        // The counter stands in for the key wait, so a test never blocks and can count how often a
        // command would pause; run never resets keys, so counts add up within a test.
        commands.set_key_wait([this] { ++keys; });
        int rc = commands.run(word);
        ServiceStatus s;
        // Any pid the manager reports after the run is handed to the tree; a failed query or a pid
        // of 0 is skipped.
        if (ServiceManager(tree.scm_dir).query_status("TarnDistServer", s) == 0 && s.pid > 0) {
            tree.track(s.pid);
        }
        return rc;
    }
    int run(const std::string& word) { return run(word, program()); }
    // A failed query is recorded by EXPECT_EQ, but the state of the unfilled status is still
    // returned.
    uint32_t state() {
        ServiceStatus s;
        EXPECT_EQ(0, ServiceManager(tree.scm_dir).query_status("TarnDistServer", s));
        return s.current_state;
    }

    test::ServiceTree tree;
    std::ostringstream out;
    int keys = 0;
};

TEST_F(ServiceCommandsTest, InstallStartStopUnstall) {
    EXPECT_EQ(0, run("install"));
    EXPECT_EQ(std::string("Installing TarnDistServer ...\n") + kOpened +
                  "Service successfully installed.\n",
              out.str());
    ServiceConfig config;
    ASSERT_EQ(0, ServiceManager(tree.scm_dir).open_service("TarnDistServer", &config));
    EXPECT_EQ("Tarn Accelerate Service", config.display_name);
    EXPECT_EQ("Tarn发行服务", config.description);
    EXPECT_EQ(tree.binary, config.binary_path);
    // install stores automatic start as the service's start type.
    EXPECT_EQ(kServiceAutoStart, config.start_type);

    EXPECT_EQ(0, run("start"));
    EXPECT_EQ(std::string("start Service...\n") + kOpened + "start service success\n", out.str());
    EXPECT_EQ(kServiceRunning, state());

    EXPECT_EQ(0, run("stop"));
    EXPECT_EQ(std::string("stop Service...\n") + kOpened +
                  "Service currently active.  Stopping service...\nservice has stoped\n",
              out.str());
    EXPECT_EQ(kServiceStopped, state());

    // Stopping an already stopped service skips the stopping line and still returns 0.
    EXPECT_EQ(0, run("stop"));
    EXPECT_EQ(std::string("stop Service...\n") + kOpened + "service has stoped\n", out.str());

    EXPECT_EQ(0, run("unstall"));
    EXPECT_EQ(std::string("Removing Service...\n") + kOpened + "Service successfully removed.\n",
              out.str());
    EXPECT_FALSE(std::filesystem::exists(tree.scm_dir + "/TarnDistServer"));
    // None of the successful commands above pauses for a key.
    EXPECT_EQ(0, keys);
}

TEST_F(ServiceCommandsTest, UnstallStopsARunningServiceFirst) {
    ASSERT_EQ(0, run("install"));
    ASSERT_EQ(0, run("start"));
    ServiceStatus running;
    ASSERT_EQ(0, ServiceManager(tree.scm_dir).query_status("TarnDistServer", running));

    // Command words match without regard to case; unstall stops the running service before
    // removing it.
    EXPECT_EQ(0, run("UnStall"));
    EXPECT_EQ(std::string("Removing Service...\n") + kOpened +
                  "Service currently active.  Stopping service...\n"
                  "Service successfully removed.\n",
              out.str());
    EXPECT_FALSE(std::filesystem::exists(tree.scm_dir + "/TarnDistServer"));
    // The old process may outlive the command briefly, so its end is polled.
    EXPECT_TRUE(test::eventually([&] { return !test::process_running(running.pid); }));
}

TEST_F(ServiceCommandsTest, InstallTwiceAndDuplicateDisplayName) {
    ASSERT_EQ(0, run("install"));
    // A second install of the same name is reported, not treated as an error: it returns 0 with no
    // key wait.
    EXPECT_EQ(0, run("install"));
    EXPECT_EQ(std::string("Installing TarnDistServer ...\n") + kOpened +
                  "TarnDistServer sever has installed!\n",
              out.str());
    EXPECT_EQ(0, keys);

    ServiceProgram other = program();
    other.service_name = "TarnOther";
    // A new name carrying the installed service's display name is refused with a message, yet run
    // still returns 0; this refusal is the one that waits for a key.
    EXPECT_EQ(0, run("install", other));
    EXPECT_EQ(std::string("Installing TarnOther ...\n") + kOpened +
                  "already exsist a servers named :TarnOther,please remove it before install "
                  "this service\n",
              out.str());
    EXPECT_EQ(1, keys);
}

TEST_F(ServiceCommandsTest, StartOfARunningService) {
    ASSERT_EQ(0, run("install"));
    ASSERT_EQ(0, run("start"));
    // Starting a running service also returns 0 but pauses for a key.
    EXPECT_EQ(0, run("START"));
    EXPECT_EQ(std::string("start Service...\n") + kOpened + "the service is already on runing.\n",
              out.str());
    EXPECT_EQ(1, keys);
}

TEST_F(ServiceCommandsTest, MissingServiceOrManager) {
    std::string file = tree.dir.write("plain-file", "x");
    struct Case {
        const char* word;
        bool manager_fails;
        std::string output;
    } cases[] = {
        {"start", false, std::string("start Service...\n") + kOpened + "OpenService Fails!:1060\n"},
        {"stop", false, std::string("stop Service...\n") + kOpened + "OpenService Fails!:1060\n"},
        {"unstall", false,
         std::string("Removing Service...\n") + kOpened + "OpenService Fails!:1060\n"},
        {"install", true, "Installing TarnDistServer ...\nOpenSCManager fails!:5\n"},
        {"start", true, "start Service...\nOpenSCManager Fails!:5\n"},
        {"stop", true, "stop Service...\nOpenSCManager Fails!:5\n"},
        {"unstall", true, "Removing Service...\nOpenSCManager Fails!:5\n"},
    };
    for (const auto& c : cases) {
        ServiceProgram p = program();
        // A manager directory below a plain file cannot be created, so opening the manager fails
        // before kOpened is printed.
        if (c.manager_fails)
            p.scm_dir = file + "/scm";
        // Reset per case so each failure shows exactly one key wait alongside its -1.
        keys = 0;
        EXPECT_EQ(-1, run(c.word, p)) << c.word;
        EXPECT_EQ(c.output, out.str()) << c.word;
        EXPECT_EQ(1, keys) << c.word;
    }
}

TEST_F(ServiceCommandsTest, WaitsEndWithTheirMessages) {
    ServiceProgram p = program();
    // Three polls at the fixture's intervals bound each wait, so the slow-start and stuck-stop
    // modes reach their timeouts quickly.
    p.start_polls = 3;
    p.stop_polls = 3;
    ASSERT_EQ(0, run("install", p));

    tree.set_mode("slow-start");
    // The start wait runs out: run returns 0, and one key wait is counted.
    EXPECT_EQ(0, run("start", p));
    EXPECT_EQ(std::string("start Service...\n") + kOpened + "start service timeout\n", out.str());
    EXPECT_EQ(1, keys);
    // The service is still start pending, so the stop request is refused and reported in two lines
    // with a second key wait.
    EXPECT_EQ(0, run("stop", p));
    EXPECT_EQ(std::string("stop Service...\n") + kOpened +
                  "Service currently active.  Stopping service...\n"
                  "ControlService fails to stop service!:1061\n"
                  "error happen when stop service!\n",
              out.str());
    EXPECT_EQ(2, keys);
    // Creating bin/go lets the slow-start service finish starting, after which a stop with the
    // default program succeeds.
    tree.dir.write("bin/go", "");
    ASSERT_TRUE(test::eventually([&] { return state() == kServiceRunning; }));
    ASSERT_EQ(0, run("stop"));

    tree.set_mode("stuck-stop");
    ASSERT_EQ(0, run("start"));
    ASSERT_EQ(kServiceRunning, state());
    // In stuck-stop mode the stop wait runs out, unstall leaves the service stop pending, and the
    // key count reaches three.
    EXPECT_EQ(0, run("unstall", p));
    EXPECT_EQ(std::string("Removing Service...\n") + kOpened +
                  "Service currently active.  Stopping service...\nstop service timeout!\n",
              out.str());
    EXPECT_EQ(3, keys);
    EXPECT_EQ(kServiceStopPending, state());
}

TEST_F(ServiceCommandsTest, StartOfAServiceThatFailsEndsTheWaitAtOnce) {
    ASSERT_EQ(0, run("install"));
    tree.set_mode("fail");
    // A service that fails while starting ends the wait early with its own message instead of the
    // timeout one.
    EXPECT_EQ(0, run("start"));
    EXPECT_EQ(std::string("start Service...\n") + kOpened + "error happen when start service!\n",
              out.str());
    EXPECT_EQ(1, keys);
}

// The whole command line of a service program, as an operator types it.
TEST_F(ServiceCommandsTest, CommandLine) {
    // Points the child binary at the tree's manager directory; every process prints start main
    // before handling its word.
    std::vector<std::pair<std::string, std::string>> env{{kScmDirEnv, tree.scm_dir}};
    {
        Child install(tree.binary, {"INSTALL"}, env);
        EXPECT_EQ(0, install.wait_exit());
        EXPECT_EQ(std::string("start main\nInstalling TarnDistServer ...\n") + kOpened +
                      "Service successfully installed.\n",
                  install.output());
    }
    // Unknown words and an empty word do nothing beyond start main, and the process exits 0.
    for (const char* word : {"status", "--help", ""}) {
        Child unknown(tree.binary, {word}, env);
        EXPECT_EQ(0, unknown.wait_exit()) << word;
        EXPECT_EQ("start main\n", unknown.output()) << word;
    }
    Child missing(tree.binary, {"start"}, {{kScmDirEnv, tree.dir.path() + "/empty"}});
    // 255 is -1 in the 8 bits an exit status keeps; the directory given holds no installed
    // service.
    EXPECT_EQ(255, missing.wait_exit());
    EXPECT_EQ(std::string("start main\nstart Service...\n") + kOpened + "OpenService Fails!:1060\n",
              missing.output());
}

TEST_F(ServiceCommandsTest, KeyWaitOnlyOnATerminal) {
    // A pseudo-terminal whose slave path is handed to the child, so the key wait sees a terminal;
    // the echo flag read through the master shows when it is waiting.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(0, grantpt(master));
    ASSERT_EQ(0, unlockpt(master));
    std::string terminal = ptsname(master);
    auto echo_on = [&] {
        struct termios t {};
        return tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) != 0;
    };
    ASSERT_TRUE(echo_on());

    Child failing(tree.binary, {"stop"}, {{kScmDirEnv, tree.scm_dir}}, terminal);
    // stop on a service that was never installed fails, which leads to the key wait.
    ASSERT_TRUE(failing.read_until("OpenService Fails!:1060\n"));
    // The key wait turns echo off on the terminal while it waits.
    ASSERT_TRUE(test::eventually([&] { return !echo_on(); }));
    EXPECT_TRUE(test::process_running(failing.pid()));
    // One byte ends the wait; the child then exits with 255, and echo is on again.
    ASSERT_EQ(1, write(master, "k", 1));
    EXPECT_EQ(255, failing.wait_exit());
    EXPECT_TRUE(echo_on());
    close(master);
}

}  // namespace
}  // namespace tarn
