// The crash report of distnode itself, as an operator reads it: when, which process and which
// thread, and where in the program's own sources that thread was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "support/DistnodeRun.h"
#include "support/DistnodeRunTest.h"

namespace tarn {
namespace {

using namespace std::chrono;
using test::DistnodeRun;

std::string first_line_with(const std::string& text, const std::string& fragment) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(fragment) != std::string::npos)
            return line;
    }
    return std::string();
}

using CrashReportTest = test::DistnodeRunTest;

TEST_F(CrashReportTest, ReportNamesTheTimeTheThreadAndTheCrashingFunctionWithItsSourceLine) {
    std::string why;
    DistnodeRun& run = *m_run;
    ASSERT_TRUE(run.start("", why)) << why;
    const pid_t pid = run.node().pid();
    // A fault in the first thread, which runs the service dispatcher of the platform library.
    ASSERT_EQ(0, ::syscall(SYS_tgkill, pid, pid, SIGSEGV));
    ASSERT_TRUE(run.node().wait_exit(seconds(90)));
    EXPECT_EQ(128 + SIGSEGV, run.node().exit_code());

    std::ifstream in(run.tree().path("bin/distnode.RPT"));
    ASSERT_TRUE(in.good()) << "no bin/distnode.RPT";
    const std::string report((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    EXPECT_EQ(0u, report.rfind("//=====================================================\n"
                               "Time:           ",
                               0))
        << report.substr(0, 300);
    EXPECT_TRUE(std::regex_search(report, std::regex("\nTime:           [0-9]{4}-[0-9]{2}-[0-9]{2} "
                                                     "[0-9]{2}:[0-9]{2}:[0-9]{2} UTC\n")))
        << report.substr(0, 300);
    EXPECT_NE(std::string::npos, report.find("\nProcess:        " + std::to_string(pid) +
                                             "\nThread:         " + std::to_string(pid) +
                                             " distnode\nException code: 0000000B"))
        << report.substr(0, 300);
    // The fallback report has no stack: this needs the full one, with the dispatcher's own
    // function, its source file and line.
    const size_t stack = report.find("\nCall stack:\n");
    ASSERT_NE(std::string::npos, stack) << report.substr(0, 2000);
    const std::string call_stack =
        report.substr(stack, report.find("Local Variables And Parameters") - stack);
    const std::string frame = first_line_with(call_stack, "ServiceDispatcher");
    EXPECT_TRUE(std::regex_search(frame, std::regex("ServiceDispatcher\\.cpp line [1-9][0-9]*$")))
        << call_stack;
}

}  // namespace
}  // namespace tarn
