/*
 * Runs the test service binary as a plain child process and checks its printed lines and exit code
 * when it is stopped by a signal, when it fails, and when it is launched for another service. Each
 * Child holds one process whose output is read as it arrives, so a test can wait for a line before
 * acting.
 */
#include "platform/ServiceDispatcher.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "ServiceTestSupport.h"

namespace tarn {
namespace {

using test::Child;

// The test service in foreground mode: no manager, status kept in memory.
class ServiceDispatcherTest : public ::testing::Test {
protected:
    test::ServiceTree tree;
};

TEST_F(ServiceDispatcherTest, StopSignalStopsTheForegroundServiceCleanly) {
    // SIGTERM and SIGINT both end the service through its stop path: it exits 0 with the stopped
    // line printed.
    for (int sig : {SIGTERM, SIGINT}) {
        Child service(tree.binary, {});
        ASSERT_TRUE(service.read_until("running\n")) << sig;
        ::kill(service.pid(), sig);
        EXPECT_EQ(0, service.wait_exit()) << sig;
        EXPECT_EQ("start main\nrunning\nstopped\n", service.output()) << sig;
    }
}

TEST_F(ServiceDispatcherTest, StopDuringStartUpIsHandedOverOnceTheServiceAcceptsIt) {
    tree.set_mode("slow-start");
    Child service(tree.binary, {});
    ASSERT_TRUE(service.read_until("starting\n"));
    ::kill(service.pid(), SIGTERM);
    // The signal must not end the process while it starts up.
    ASSERT_TRUE(test::eventually([&] {
        // Both pending masks at zero mean the signal has been taken from the queue instead of
        // being left blocked, while the process still lives.
        return test::read_file("/proc/" + std::to_string(service.pid()) + "/status")
                   .find("SigPnd:\t0000000000000000\nShdPnd:\t0000000000000000") !=
               std::string::npos;
    }));
    EXPECT_TRUE(test::process_running(service.pid()));
    // Letting start-up finish; the stop received earlier is then acted on, so stopped follows
    // running.
    tree.dir.write("bin/go", "");
    EXPECT_EQ(0, service.wait_exit());
    EXPECT_EQ("start main\nstarting\nrunning\nstopped\n", service.output());
}

TEST_F(ServiceDispatcherTest, ForegroundExitCodeTellsAFailedService) {
    // Both failure modes exit 1 and print nothing after start main.
    struct Case {
        const char* mode;
        int exit_code;
    } cases[] = {{"fail", 1}, {"no-report", 1}};
    for (const auto& c : cases) {
        tree.set_mode(c.mode);
        Child service(tree.binary, {});
        EXPECT_EQ(c.exit_code, service.wait_exit()) << c.mode;
        EXPECT_EQ("start main\n", service.output()) << c.mode;
    }
}

TEST_F(ServiceDispatcherTest, ProcessStartedForAnotherServiceDoesNotRun) {
    // The environment names a different service, so the dispatcher refuses to run, and the process
    // exits 1 after printing its message.
    Child service(tree.binary, {}, {{kScmServiceEnv, "TarnOther"}, {kScmDirEnv, tree.scm_dir}});
    EXPECT_EQ(1, service.wait_exit());
    EXPECT_EQ("start main\nStartServiceCtrlDispatcher fails!:1063\n", service.output());
}

}  // namespace
}  // namespace tarn
