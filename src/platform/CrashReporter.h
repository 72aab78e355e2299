#pragma once
// The crash reporter: a program that installs it leaves a plain-text report of every crash in
// its .RPT file beside the program, then dies of the original signal as it would have (so core
// dumps and systemd's restart still happen).
//
// The signal handler itself does only what is safe in a crashed process: it copies the signal
// and the registers into a record prepared at install time and starts a fresh copy of the
// program (fork, then exec) as a helper. The helper notices the record's address in its
// environment before anything else of the program runs, reads the crashed process's memory
// through /proc/<pid>/mem, writes the report with libdw, and exits. The crashed process waits
// for it and then re-raises the signal with the default action. No allocator, lock or stdio of
// the crashed process is used after the crash.
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace tarn {

// What the handler hands to the helper; lives in static storage of the crashed process.
struct CrashRecord {
    static constexpr uint64_t kMagic = 0x54524e4352415348ULL;  // "TRNCRASH"
    static constexpr size_t kPathMax = 4096;
    static constexpr size_t kRegisterCount = 23;  // NGREG of the x86-64 signal context

    uint64_t magic;
    int64_t crash_time;  // seconds since 1970 (UTC)
    int32_t process_id;
    char thread_name[16];  // the kernel's name of the crashed thread
    int32_t signo;
    int32_t code;        // si_code
    int32_t thread_id;   // the thread that crashed
    int32_t sender_pid;  // for signals sent by a process (si_code <= 0)
    uint32_t sender_uid;
    uint64_t fault_address;              // si_addr
    uint64_t registers[kRegisterCount];  // gregs of the signal context, REG_* order
    char report_path[kPathMax];
    char program_path[kPathMax];
};

class CrashReporter {
public:
    // Installs the reporter for the running program; the program's main calls it once, early.
    // The report goes to report_path_for(<the program's path>). False when the handlers could
    // not be installed.
    static bool install();
    // Installs with an explicit report path and the helper program to start on a crash (a
    // program that also installs the reporter; normally the program itself).
    static bool install(const std::string& report_path, const std::string& helper_path);

    // Gives the calling thread an alternate signal stack of its own, so that a stack overflow
    // in it is still reported: threads do not inherit one. install() does this for its thread.
    static bool prepare_thread();

    // The report file of a program: its path with the extension replaced by "RPT", or with
    // ".RPT" appended when its name has no extension of three characters or more. Only the
    // file name is searched for the extension, never the directories above it.
    static std::string report_path_for(const std::string& program_path);

    // The exception name of a signal: its code's own name where one exists (ACCESS_VIOLATION,
    // INT_DIVIDE_BY_ZERO, ...), otherwise the signal's description ("Aborted"). A segmentation
    // fault within 64 KiB of the stack pointer is a STACK_OVERFLOW.
    static const char* exception_name(int signo, int code, uint64_t fault_address,
                                      uint64_t stack_pointer);

    // Name of the environment variable that turns a start of the program into the helper.
    static constexpr const char* kHelperVariable = "TARN_CRASH_REPORT";
    // Exit codes of the helper.
    static constexpr int kHelperWritten = 0;
    static constexpr int kHelperNoAccess = 3;  // the crashed process or the report unreachable
    static constexpr int kHelperExecFailed = 127;
};

}  // namespace tarn
