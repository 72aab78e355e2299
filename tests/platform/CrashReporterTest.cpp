/*
 * Tests the crash reporter in two layers. First come its pure helpers: the report path derived
 * from the program path, the exception name chosen from signal, code and address, and UTC time
 * text. Then a separate crash program is copied into a temporary bin/ directory and run in a child
 * process in several crash modes. Each run checks the .RPT report appended next to the binary, and
 * checks that the child still dies of the signal it got. The fixture's run forks, execs and
 * optionally signals the child once it prints "ready", and wait_for bounds each run with a
 * deadline.
 */
#include "platform/CrashReporter.h"
#include "platform/CrashText.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

using namespace tarn;

namespace {

// From the table: an extension of three or more characters after the last dot in the file name is
// replaced by .RPT. A shorter or empty one is kept, so distnode.sh becomes distnode.sh.RPT. Dots
// in directories and a leading dot do not count as an extension.
TEST(CrashReporter, ReportPathReplacesAnExtensionOfThreeCharactersOrMore) {
    struct Case {
        const char* program;
        const char* report;
    };
    const Case cases[] = {
        {"/opt/tarn/bin/distnode", "/opt/tarn/bin/distnode.RPT"},
        {"/opt/tarn/bin/distnode.exe", "/opt/tarn/bin/distnode.RPT"},
        {"/opt/tarn/bin/distnode.real", "/opt/tarn/bin/distnode.RPT"},
        {"/opt/tarn/bin/distnode.sh", "/opt/tarn/bin/distnode.sh.RPT"},
        {"/opt/tarn/bin/distnode.", "/opt/tarn/bin/distnode..RPT"},
        // A dot in a directory name is no extension of the program.
        {"/opt/tarn-1.0.bin/distnode", "/opt/tarn-1.0.bin/distnode.RPT"},
        {"/opt/tarn/bin/.distnode", "/opt/tarn/bin/.distnode.RPT"},
        {"distnode.bin", "distnode.RPT"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CrashReporter::report_path_for(c.program), c.report) << c.program;
}

// With SEGV_MAPERR, an address from kStack down to 64 KiB below it is STACK_OVERFLOW. kStack -
// 65536 still qualifies; kStack - 65537 is ACCESS_VIOLATION. Codes with no specific name fall back
// to the signal's description text.
TEST(CrashReporter, ExceptionNamesFollowTheSignalCode) {
    constexpr uint64_t kStack = 0x7ffd00100000;
    struct Case {
        int signo;
        int code;
        uint64_t address;
        const char* name;
    };
    const Case cases[] = {
        {SIGSEGV, SEGV_MAPERR, 0, "ACCESS_VIOLATION"},
        {SIGSEGV, SEGV_ACCERR, 0x1000, "ACCESS_VIOLATION"},
        {SIGSEGV, SEGV_MAPERR, kStack - 8, "STACK_OVERFLOW"},
        {SIGSEGV, SEGV_MAPERR, kStack - 64 * 1024, "STACK_OVERFLOW"},
        {SIGSEGV, SEGV_MAPERR, kStack - 64 * 1024 - 1, "ACCESS_VIOLATION"},
        // Sent with kill: the address means nothing.
        {SIGSEGV, SI_USER, kStack, "ACCESS_VIOLATION"},
        {SIGBUS, BUS_ADRALN, 0x1001, "DATATYPE_MISALIGNMENT"},
        {SIGBUS, BUS_ADRERR, 0x1000, "IN_PAGE_ERROR"},
        {SIGFPE, FPE_INTDIV, 0, "INT_DIVIDE_BY_ZERO"},
        {SIGFPE, FPE_INTOVF, 0, "INT_OVERFLOW"},
        {SIGFPE, FPE_FLTDIV, 0, "FLT_DIVIDE_BY_ZERO"},
        {SIGFPE, FPE_FLTOVF, 0, "FLT_OVERFLOW"},
        {SIGFPE, FPE_FLTUND, 0, "FLT_UNDERFLOW"},
        {SIGFPE, FPE_FLTRES, 0, "FLT_INEXACT_RESULT"},
        {SIGFPE, FPE_FLTINV, 0, "FLT_INVALID_OPERATION"},
        {SIGFPE, FPE_FLTSUB, 0, "ARRAY_BOUNDS_EXCEEDED"},
        {SIGFPE, SI_USER, 0, "Floating point exception"},
        {SIGILL, ILL_ILLOPC, 0, "ILLEGAL_INSTRUCTION"},
        {SIGILL, ILL_PRVOPC, 0, "PRIV_INSTRUCTION"},
        {SIGILL, ILL_PRVREG, 0, "PRIV_INSTRUCTION"},
        {SIGTRAP, TRAP_BRKPT, 0, "BREAKPOINT"},
        {SIGTRAP, SI_KERNEL, 0, "BREAKPOINT"},  // int3 on x86-64
        {SIGTRAP, TRAP_TRACE, 0, "SINGLE_STEP"},
        {SIGTRAP, SI_USER, 0, "Trace/breakpoint trap"},
        {SIGABRT, SI_TKILL, 0, "Aborted"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(CrashReporter::exception_name(c.signo, c.code, c.address, kStack), c.name)
            << "signal " << c.signo << " code " << c.code;
}

// The line of the crash program's source that carries "crash-site: <site>".
int crash_site_line(const std::string& site) {
    // 1-based line number of the marker comment in the crash program's source. It is -1 when there
    // is no such line, which includes a source that cannot be opened.
    std::ifstream in(TARN_CRASH_PROGRAM_SOURCE);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (line.find("// crash-site: " + site) != std::string::npos)
            return number;
    }
    return -1;
}

// The first line of `text` that contains `fragment`, empty when there is none.
std::string line_with(const std::string& text, const std::string& fragment) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(fragment) != std::string::npos)
            return line;
    }
    return "";
}

size_t count_of(const std::string& text, const std::string& fragment) {
    size_t count = 0;
    // The next search starts one past the last match, so overlapping occurrences are each counted.
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
        ++count;
    return count;
}

// A copy of the crash program in a temporary bin/ directory under a name without an
// extension, so its report is bin/crashprog.RPT.
class CrashProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The copy lives under a name without an extension, so its report is the binary path plus
        // ".RPT" whatever the built program is called.
        std::filesystem::create_directories(m_dir.path() + "/bin");
        m_binary = m_dir.path() + "/bin/crashprog";
        std::filesystem::copy_file(TARN_CRASH_PROGRAM_BINARY, m_binary);
        m_report = m_binary + ".RPT";
    }

    // Runs the program in `mode` and returns its wait status. With `signal_when_ready`, waits
    // for it to print "ready" and then sends it that signal.
    int run(const std::string& mode, int signal_when_ready = 0) {
        int out[2];
        if (pipe(out) != 0)
            return -1;
        pid_t pid = fork();
        m_pid = pid;
        // In the child, the core limit is set to zero and stdout is moved to the pipe's write end
        // before exec. Mode is the only argument. _exit skips the test process's exit handlers if
        // exec fails.
        if (pid == 0) {
            // No core files from the crashes on purpose.
            struct rlimit none = {0, 0};
            setrlimit(RLIMIT_CORE, &none);
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            execl(m_binary.c_str(), m_binary.c_str(), mode.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // The parent drops its write end, so read sees end of file once the child exits instead of
        // blocking.
        close(out[1]);
        if (pid > 0 && signal_when_ready != 0) {
            std::string printed;
            char buffer[64];
            ssize_t n;
            // Reads until "ready\n" has arrived or the pipe ends. The signal is sent either way,
            // so a child that never prints still gets it.
            while (printed.find("ready\n") == std::string::npos &&
                   (n = read(out[0], buffer, sizeof buffer)) > 0)
                printed.append(buffer, static_cast<size_t>(n));
            kill(pid, signal_when_ready);
        }
        close(out[0]);
        // A failed fork gives -1, like a timed-out child.
        return pid > 0 ? wait_for(pid) : -1;
    }

    // The wait status of `pid`; a program that outlives the deadline is killed and reported as
    // -1, so a crash that fails to end the process fails the test instead of hanging it.
    static int wait_for(pid_t pid) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        int status = 0;
        // Polls every 10 ms for up to 90 seconds.
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status;
    }

    test::TempDir m_dir;
    std::string m_binary;
    std::string m_report;
    pid_t m_pid = -1;  // of the last run
};

// A crash leaves a report naming the exception and the faulting function with its source line,
// and the process still dies of the signal it got.
TEST_F(CrashProgramTest, EachCrashIsReportedAndEndsTheProcessWithItsSignal) {
    struct Case {
        const char* mode;
        int signo;
        const char* exception;
        const char* function;
        // A site names a "crash-site:" marker in the program's source. The frame must cite that
        // source line.
        const char* site;  // null: no source line checked
    };
    // The exception code is the signal number in eight hex digits: SIGSEGV 11 is 0000000B, SIGFPE
    // 8 is 00000008, SIGABRT 6 is 00000006. "thread" faults in the same function as "null".
    const Case cases[] = {
        {"null", SIGSEGV, "0000000B ACCESS_VIOLATION", "crash_null_dereference(int)+", "null"},
        {"divide", SIGFPE, "00000008 INT_DIVIDE_BY_ZERO", "crash_divide(int)+", "divide"},
        {"abort", SIGABRT, "00000006 Aborted", "crash_abort()+", "abort"},
        {"thread", SIGSEGV, "0000000B ACCESS_VIOLATION", "crash_null_dereference(int)+", "null"},
        // Needs the alternate signal stack: the handler cannot run on the exhausted one.
        {"overflow", SIGSEGV, "0000000B STACK_OVERFLOW", "crash_overflow(int)+", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // Reports are appended, so the previous case's report is removed first.
        std::filesystem::remove(m_report);
        int status = run(c.mode);
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), c.signo);

        std::string report = test::read_whole_file(m_report);
        EXPECT_EQ(
            report.rfind("//=====================================================\nTime: ", 0), 0u)
            << report.substr(0, 200);
        EXPECT_NE(report.find("\nException code: " + std::string(c.exception) + "\n"),
                  std::string::npos)
            << report.substr(0, 300);
        // Frames are searched only above the locals section, where function names appear again.
        std::string call_stack = report.substr(0, report.find("Local Variables And Parameters"));
        std::string frame = line_with(call_stack, c.function);
        EXPECT_FALSE(frame.empty()) << call_stack;
        // The program's globals, also when the fault lies inside the C library.
        EXPECT_NE(report.find("\n\t'g_crash_counter' = 1234\n"), std::string::npos);
        if (c.site != nullptr) {
            EXPECT_NE(
                frame.find("CrashProgram.cpp line " + std::to_string(crash_site_line(c.site))),
                std::string::npos)
                << frame;
        }
    }
}

// An operator matches a report with the logs by its time, process and thread.
TEST_F(CrashProgramTest, ReportStartsWithTheTimeTheProcessAndTheCrashingThread) {
    // Zero-padded, year-first timestamps compare as text in time order, so before <= when <= after
    // checks the report's time.
    const auto utc_now = [] {
        const time_t now = time(nullptr);
        struct tm t;
        gmtime_r(&now, &t);
        char text[32];
        strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &t);
        return std::string(text);
    };
    const std::string before = utc_now();
    ASSERT_TRUE(WIFSIGNALED(run("thread")));
    const std::string after = utc_now();
    std::istringstream report(test::read_whole_file(m_report));
    std::string line;
    ASSERT_TRUE(std::getline(report, line));
    EXPECT_EQ(line, "//=====================================================");
    ASSERT_TRUE(std::getline(report, line));
    ASSERT_EQ(line.rfind("Time:           ", 0), 0u) << line;
    // Every label is padded to 16 characters, so the value starts at offset 16.
    const std::string when = line.substr(16);
    EXPECT_LE(before, when);
    EXPECT_LE(when, after);
    ASSERT_TRUE(std::getline(report, line));
    EXPECT_EQ(line, "Process:        " + std::to_string(m_pid));
    ASSERT_TRUE(std::getline(report, line));
    ASSERT_EQ(line.rfind("Thread:         ", 0), 0u) << line;
    // The thread line is "<tid> <name>". A tid different from the process id shows the report
    // names the worker thread, not the main one.
    const std::string thread = line.substr(16);
    const size_t space = thread.find(' ');
    EXPECT_EQ(thread.substr(space + 1), "crash-worker");
    EXPECT_NE(thread.substr(0, space), std::to_string(m_pid)) << "not the main thread";
    EXPECT_GT(std::stol(thread.substr(0, space)), 0);
}

// Covers the epoch, the 2000 leap day, the last second of February in non-leap 2100, and one
// second before the epoch.
TEST(CrashText, UtcTimeOfKnownInstants) {
    const struct {
        int64_t seconds;
        const char* text;
    } cases[] = {{0, "1970-01-01 00:00:00 UTC"},
                 {951782400, "2000-02-29 00:00:00 UTC"},
                 {1797178842, "2026-12-13 16:20:42 UTC"},
                 {4107542399, "2100-02-28 23:59:59 UTC"},
                 {-1, "1969-12-31 23:59:59 UTC"}};
    for (const auto& c : cases) {
        CrashText text;
        text.utc_time(c.seconds);
        EXPECT_EQ(std::string(text.data(), text.size()), c.text) << c.seconds;
    }
}

TEST_F(CrashProgramTest, ReportShowsRegistersVariablesAndGlobals) {
    int status = run("null");
    ASSERT_TRUE(WIFSIGNALED(status));
    std::string report = test::read_whole_file(m_report);

    // The fault address is the faulting instruction, in the program's own code.
    std::string fault = line_with(report, "Fault address:  ");
    ASSERT_GE(fault.size(), 32u) << report;
    std::string rip = fault.substr(16, 16);
    EXPECT_EQ(fault.substr(fault.size() - m_binary.size()), m_binary);
    EXPECT_NE(fault.find(' ', 32), std::string::npos);
    EXPECT_EQ(line_with(report, "CS:RIP:"), "CS:RIP:0033:" + rip);
    EXPECT_NE(report.find("\nRegisters:\nRAX:"), std::string::npos);
    EXPECT_NE(report.find("Signal:         SIGSEGV code 1 address 0000000000000000\n"),
              std::string::npos);
    EXPECT_EQ(line_with(report, "crash_null_dereference(int)+").substr(0, 16), rip);

    // The faulting frame's parameters and locals, a structure member by member.
    size_t locals = report.find("Local Variables And Parameters\n");
    ASSERT_NE(locals, std::string::npos);
    size_t frame = report.find("crash_null_dereference(int)+", locals);
    ASSERT_NE(frame, std::string::npos);
    // The frame's text runs up to the first blank line.
    std::string frame_text = report.substr(frame, report.find("\n\n", frame) - frame);
    EXPECT_NE(frame_text.find("\n\tParameter 'depth' = 5\n"), std::string::npos) << frame_text;
    EXPECT_NE(frame_text.find("\n\tLocal 'where' Position\n"
                              "\t\t'x' = 3\n"
                              "\t\t'y' = 4\n"
                              "\t\t'label' = \"origin\"\n"),
              std::string::npos)
        << frame_text;
    EXPECT_NE(frame_text.find("\n\tLocal 'mode' = \"null pointer\""), std::string::npos)
        << frame_text;
    // The caller's frame has its own.
    size_t caller = report.find("  main+", frame);
    ASSERT_NE(caller, std::string::npos);
    EXPECT_NE(report.find("\tParameter 'argc' = 2\n", caller), std::string::npos);
    EXPECT_NE(report.find("\tLocal 'mode' = \"null\"\n", caller), std::string::npos);

    // Globals come in their own section after a separator. A name in an anonymous namespace is
    // printed with that qualification.
    size_t globals = report.find("========================\nGlobal Variables\n");
    ASSERT_NE(globals, std::string::npos);
    EXPECT_NE(report.find("\n\t'g_crash_counter' = 1234\n", globals), std::string::npos);
    EXPECT_NE(report.find("\n\t'g_crash_text' = \"crash program\"\n", globals), std::string::npos);
    EXPECT_NE(report.find("\n\t'(anonymous namespace)::g_zero' = 0\n", globals), std::string::npos);
    // Each report ends in a blank line, keeping an appended report apart from the one before.
    EXPECT_EQ(report.substr(report.size() - 2), "\n\n");
}

TEST_F(CrashProgramTest, SecondCrashAppendsASecondReport) {
    std::string program = test::read_whole_file(m_binary);
    ASSERT_TRUE(WIFSIGNALED(run("null")));
    std::string first = test::read_whole_file(m_report);
    ASSERT_TRUE(WIFSIGNALED(run("divide")));
    std::string both = test::read_whole_file(m_report);

    // The first report is kept byte for byte as a prefix, and exactly two separator lines show one
    // report per crash.
    EXPECT_EQ(both.substr(0, first.size()), first);
    EXPECT_EQ(count_of(both, "//=====================================================\n"), 2u);
    EXPECT_NE(both.find("Exception code: 00000008 INT_DIVIDE_BY_ZERO", first.size()),
              std::string::npos);
    // The program itself is never the report.
    EXPECT_EQ(test::read_whole_file(m_binary), program);
}

TEST_F(CrashProgramTest, SignalSentFromOutsideIsReportedAndStillKills) {
    // In "wait" mode the program only prints "ready". The SIGSEGV comes from this test process, so
    // the report must name its pid as the sender.
    int status = run("wait", SIGSEGV);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    std::string report = test::read_whole_file(m_report);
    EXPECT_NE(report.find("Exception code: 0000000B ACCESS_VIOLATION\n"
                          "Signal:         SIGSEGV sent by process " +
                          std::to_string(getpid())),
              std::string::npos)
        << report.substr(0, 300);
    EXPECT_NE(report.find("\nCall stack:\n"), std::string::npos);
}

// Where no helper can be started, the crashed process still writes what it knows by itself.
TEST_F(CrashProgramTest, WithoutHelperTheExceptionAndRegistersAreStillWritten) {
    int status = run("nohelper");
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    std::string report = test::read_whole_file(m_report);
    EXPECT_EQ(report.rfind("//=====================================================\n"
                           "Time:           ",
                           0),
              0u)
        << report;
    // Without the helper, the thread line carries the process id and the program's name, and the
    // call stack is absent. Only the crashed process's own part is written, once.
    EXPECT_NE(report.find("\nProcess:        " + std::to_string(m_pid) +
                          "\nThread:         " + std::to_string(m_pid) +
                          " crashprog\n"
                          "Exception code: 0000000B ACCESS_VIOLATION\n"
                          "Signal:         SIGSEGV code 1 address 0000000000000000\n"
                          "Fault address:  "),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("\nRegisters:\nRAX:"), std::string::npos);
    EXPECT_NE(report.find("\nFlags:"), std::string::npos);
    EXPECT_EQ(report.find("Call stack:"), std::string::npos);
    EXPECT_EQ(count_of(report, "//====="), 1u);
}

}  // namespace
