#include "platform/CrashReporter.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "platform/CrashReportWriter.h"
#include "platform/CrashText.h"

extern char** environ;

namespace tarn {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP};
constexpr uint64_t kStackOverflowReach = 64 * 1024;
constexpr size_t kAltStackSize = 64 * 1024;
// The handler itself needs little stack; an alternate stack someone else gave the thread (the
// sanitizers give every thread one) is kept when it has at least this much.
constexpr size_t kAltStackEnough = 16 * 1024;
constexpr size_t kHelperEnvironment = 512;
// A helper that has not finished by then is killed by its own alarm, so that the crashed
// process still dies and its service gets restarted.
constexpr unsigned kHelperSeconds = 60;

// Everything the handler touches is prepared at install time: nothing is allocated after a
// crash. Kept behind a pointer so that the report's list of globals does not spell out the
// environment.
struct HandlerState {
    CrashRecord record;
    char helper_path[CrashRecord::kPathMax];
    char helper_variable[64];
    char* helper_argv[2];
    char* helper_environment[kHelperEnvironment];
};
HandlerState* g_state = nullptr;
// The thread that is reporting, 0 while nobody is.
std::atomic<pid_t> g_reporter{0};

pid_t current_thread() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

bool copy_path(char* target, const std::string& source) {
    if (source.empty() || source.size() >= CrashRecord::kPathMax)
        return false;
    memcpy(target, source.c_str(), source.size() + 1);
    return true;
}

bool starts_with(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

void build_helper_environment(HandlerState& state) {
    CrashText entry;
    entry.add(CrashReporter::kHelperVariable)
        .add("=")
        .decimal(getpid())
        .add(":")
        .hex(reinterpret_cast<uintptr_t>(&state.record), 1);
    size_t length = entry.size() < sizeof state.helper_variable ? entry.size() : 0;
    memcpy(state.helper_variable, entry.data(), length);
    state.helper_variable[length] = '\0';

    size_t count = 0;
    state.helper_environment[count++] = state.helper_variable;
    for (char** e = environ; e != nullptr && *e != nullptr && count + 1 < kHelperEnvironment; ++e) {
        // The helper must not go looking for debug information on the network.
        if (starts_with(*e, "DEBUGINFOD_") || starts_with(*e, CrashReporter::kHelperVariable))
            continue;
        state.helper_environment[count++] = *e;
    }
    state.helper_environment[count] = nullptr;
}

void restore_default(int signo) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signo, &action, nullptr);
}

// Starts the helper and waits for it; false when no helper could write the report.
bool run_helper(HandlerState& state) {
    build_helper_environment(state);
    state.helper_argv[0] = state.helper_path;
    state.helper_argv[1] = nullptr;
    // The helper may only read this process once it has been allowed to (Yama's ptrace
    // restrictions let a process read its descendants, not its parent); it waits for this pipe
    // to close before it starts.
    int go[2] = {-1, -1};
    if (pipe2(go, O_CLOEXEC) != 0)
        go[0] = go[1] = -1;
    pid_t child = _Fork();
    if (child == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // The helper's time limit is an alarm, which an ignored SIGALRM would defeat.
        restore_default(SIGALRM);
        if (go[1] >= 0)
            close(go[1]);
        if (go[0] >= 0) {
            char byte;
            while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
            }
        }
        execve(state.helper_path, state.helper_argv, state.helper_environment);
        _exit(CrashReporter::kHelperExecFailed);
    }
    if (child > 0)
        prctl(PR_SET_PTRACER, child, 0, 0, 0);
    if (go[0] >= 0)
        close(go[0]);
    if (go[1] >= 0)
        close(go[1]);
    if (child < 0)
        return false;
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited != child || !WIFEXITED(status))
        return true;  // reaped elsewhere, or the helper died part way: its report stands
    int code = WEXITSTATUS(status);
    return code != CrashReporter::kHelperExecFailed && code != CrashReporter::kHelperNoAccess;
}

// What the crashed process can write by itself: the exception and the registers.
void write_minimal_report(const CrashRecord& record) {
    int fd = open(record.report_path,
                  O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0)
        return;
    CrashReportWriter::write_exception(fd, record, nullptr);
    CrashReportWriter::write_registers(fd, record);
    CrashText end;
    end.add("\n").write_to(fd);
    close(fd);
}

void on_crash(int signo, siginfo_t* info, void* context) {
    pid_t self = current_thread();
    pid_t idle = 0;
    if (!g_reporter.compare_exchange_strong(idle, self)) {
        if (idle != self) {
            // Another thread is reporting its crash and ends the process when done.
            for (;;)
                pause();
        }
        // A fault while reporting: die of it without a report.
        restore_default(signo);
        syscall(SYS_tgkill, getpid(), self, signo);
        return;
    }
    const auto* uc = static_cast<const ucontext_t*>(context);
    CrashRecord& record = g_state->record;
    // Only system calls here: they are safe in a crashed process.
    struct timespec now;
    record.crash_time = clock_gettime(CLOCK_REALTIME, &now) == 0 ? now.tv_sec : 0;
    record.process_id = getpid();
    memset(record.thread_name, 0, sizeof record.thread_name);
    prctl(PR_GET_NAME, record.thread_name, 0, 0, 0);
    record.signo = signo;
    record.code = info->si_code;
    record.thread_id = self;
    record.sender_pid = info->si_code <= 0 ? info->si_pid : 0;
    record.sender_uid = info->si_code <= 0 ? info->si_uid : 0;
    record.fault_address = reinterpret_cast<uintptr_t>(info->si_addr);
    for (size_t i = 0; i < CrashRecord::kRegisterCount; ++i)
        record.registers[i] = static_cast<uint64_t>(uc->uc_mcontext.gregs[i]);
    record.magic = CrashRecord::kMagic;

    if (!run_helper(*g_state))
        write_minimal_report(record);

    // The signal is blocked while its handler runs, so it stays pending until the handler
    // returns to the interrupted code, and then takes the default action there: the process
    // dies of it, with a core dump of the crashed state where one is configured. A fault
    // repeats anyway; a sent signal or a breakpoint would not.
    restore_default(signo);
    syscall(SYS_tgkill, getpid(), self, signo);
}

std::string own_program_path() {
    char buffer[CrashRecord::kPathMax];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// The alternate stack of a thread that had none, released when the thread ends.
class AltStack {
public:
    ~AltStack() {
        if (m_memory == nullptr)
            return;
        stack_t off;
        memset(&off, 0, sizeof off);
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(m_memory, m_size);
    }
    bool install() {
        stack_t current;
        if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
            current.ss_size >= kAltStackEnough)
            return true;
        if (m_memory != nullptr)
            return true;
        long minimum = sysconf(_SC_MINSIGSTKSZ);
        m_size = kAltStackSize;
        if (minimum > 0 && static_cast<size_t>(minimum) * 4 > m_size)
            m_size = static_cast<size_t>(minimum) * 4;
        void* memory =
            mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
            return false;
        stack_t stack;
        memset(&stack, 0, sizeof stack);
        stack.ss_sp = memory;
        stack.ss_size = m_size;
        if (sigaltstack(&stack, nullptr) != 0) {
            munmap(memory, m_size);
            return false;
        }
        m_memory = memory;
        return true;
    }

private:
    void* m_memory = nullptr;
    size_t m_size = 0;
};

// A start of the program as the helper of a crashed process: runs before any other static
// initialisation of the program, writes the report and ends.
__attribute__((constructor(101))) void run_as_crash_helper() {
    const char* value = getenv(CrashReporter::kHelperVariable);
    if (value == nullptr)
        return;
    // From here on this start of the program is a helper, valid or not: it must never go on
    // into main and run a second instance of the program.
    char* end = nullptr;
    long pid = strtol(value, &end, 10);
    uint64_t address = 0;
    if (*end == ':')
        address = strtoull(end + 1, &end, 16);
    // Only the crashed process starts the helper, as its child.
    if (pid <= 0 || address == 0 || *end != '\0' || pid != getppid())
        _exit(CrashReporter::kHelperNoAccess);
    alarm(kHelperSeconds);
    _exit(CrashReportWriter::run(static_cast<pid_t>(pid), address));
}

}  // namespace

bool CrashReporter::install() {
    std::string program = own_program_path();
    // The helper is the very image that crashed, even if the file has since been replaced.
    return !program.empty() && install(report_path_for(program), "/proc/self/exe");
}

bool CrashReporter::install(const std::string& report_path, const std::string& helper_path) {
    // Once installed, the state stays for the life of the process; a second install only
    // changes its paths.
    if (g_state == nullptr)
        g_state = new HandlerState();
    if (!copy_path(g_state->record.report_path, report_path) ||
        !copy_path(g_state->helper_path, helper_path))
        return false;
    copy_path(g_state->record.program_path, own_program_path());
    prepare_thread();
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = on_crash;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signo : kSignals) {
        if (sigaction(signo, &action, nullptr) != 0)
            return false;
    }
    return true;
}

bool CrashReporter::prepare_thread() {
    thread_local AltStack stack;
    return stack.install();
}

std::string CrashReporter::report_path_for(const std::string& program_path) {
    size_t name = program_path.rfind('/');
    name = name == std::string::npos ? 0 : name + 1;
    size_t dot = program_path.rfind('.');
    // A leading dot names a hidden file, it does not start an extension.
    if (dot != std::string::npos && dot > name && program_path.size() - dot - 1 >= 3)
        return program_path.substr(0, dot + 1) + "RPT";
    return program_path + ".RPT";
}

const char* CrashReporter::exception_name(int signo, int code, uint64_t fault_address,
                                          uint64_t stack_pointer) {
    switch (signo) {
        case SIGSEGV: {
            uint64_t distance = fault_address > stack_pointer ? fault_address - stack_pointer
                                                              : stack_pointer - fault_address;
            return code > 0 && distance <= kStackOverflowReach ? "STACK_OVERFLOW"
                                                               : "ACCESS_VIOLATION";
        }
        case SIGBUS:
            return code == BUS_ADRALN ? "DATATYPE_MISALIGNMENT" : "IN_PAGE_ERROR";
        case SIGILL:
            return code == ILL_PRVOPC || code == ILL_PRVREG ? "PRIV_INSTRUCTION"
                                                            : "ILLEGAL_INSTRUCTION";
        case SIGFPE:
            switch (code) {
                case FPE_INTDIV:
                    return "INT_DIVIDE_BY_ZERO";
                case FPE_INTOVF:
                    return "INT_OVERFLOW";
                case FPE_FLTDIV:
                    return "FLT_DIVIDE_BY_ZERO";
                case FPE_FLTOVF:
                    return "FLT_OVERFLOW";
                case FPE_FLTUND:
                    return "FLT_UNDERFLOW";
                case FPE_FLTRES:
                    return "FLT_INEXACT_RESULT";
                case FPE_FLTINV:
                    return "FLT_INVALID_OPERATION";
                case FPE_FLTSUB:
                    return "ARRAY_BOUNDS_EXCEEDED";
                default:
                    break;
            }
            break;
        case SIGTRAP:
            if (code == TRAP_BRKPT || code == SI_KERNEL)
                return "BREAKPOINT";
            if (code == TRAP_TRACE)
                return "SINGLE_STEP";
            break;
        default:
            break;
    }
    // sigdescr_np rather than strsignal: the same text, but no locale and no buffer, so it is
    // safe inside the handler.
    const char* description = sigdescr_np(signo);
    return description != nullptr ? description : "Unknown signal";
}

}  // namespace tarn
