#pragma once
// Writes one crash report into the report file, from the helper process that the crashed
// process started: the crashed process's memory is read through /proc, its modules, symbols,
// source lines and variables come from its DWARF data through libdw.
//
// Layout (each line written with one write call, so a report cut short still reads well):
//     //=====================================================
//     Time:           2026-12-13 16:40:42 UTC
//     Process:        4711
//     Thread:         4723 distnode
//     Exception code: 0000000B ACCESS_VIOLATION
//     Signal:         SIGSEGV code 1 address 0000000000000000
//     Fault address:  000055F1C2A1B1C9 10:0000000000000139 /opt/tarn/bin/distnode
//
//     Registers:   RAX..R15, CS:RIP, SS:RSP and RBP, FS and GS, Flags
//
//     Call stack:  one line per frame: address, frame (canonical frame address), function and
//                  displacement or section:offset and module, source file and line
//     ========================
//     Local Variables And Parameters
//                  the frames again, each followed by its parameters and locals, then an
//                  empty line
//     ========================
//     Global Variables
//                  the program's own variables, and those of the faulting module when it is
//                  a library shipped in the program's directory
#include <elfutils/libdwfl.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/CrashReporter.h"
#include "platform/DwarfExpression.h"
#include "platform/ProcessMemory.h"

namespace tarn {

class CrashReportWriter {
public:
    // The helper's work: reads the record at `record_address` in process `pid` and appends the
    // report to the file it names. Returns one of CrashReporter's helper exit codes.
    static int run(pid_t pid, uint64_t record_address);

    // The lines that need no debug information; safe inside a signal handler. `fault_location`
    // is the "section:offset module" text of the fault address, or null when unknown.
    static void write_exception(int fd, const CrashRecord& record, const char* fault_location);
    static void write_registers(int fd, const CrashRecord& record);
    static constexpr const char* kSeparator =
        "//=====================================================\n";

    ~CrashReportWriter();

private:
    struct Frame {
        uint64_t pc = 0;      // as unwound: the return address in callers
        uint64_t lookup = 0;  // inside the call instruction, for symbols and lines
        DwarfRegisters registers;
        bool has_cfa = false;
        uint64_t cfa = 0;  // shown as the frame's address
    };

    CrashReportWriter(pid_t pid, const CrashRecord& record, ProcessMemory& memory, int fd);

    bool attach();
    void unwind();
    void write();
    void write_line(const std::string& line);
    // "section:offset module" of an address, the section number `section_width` digits wide.
    std::string location_of(uint64_t address, int section_width) const;
    std::string frame_line(const Frame& frame) const;
    void write_frame_variables(const Frame& frame);
    void write_scope_variables(Dwarf_Die* scope, uint64_t module_pc, const DwarfContext& context);
    void write_globals();
    void write_namespace_globals(Dwarf_Die* parent, uint64_t bias,
                                 std::unordered_set<uint64_t>& seen);
    bool frame_cfa(Dwfl_Module* module, const Frame& frame, uint64_t& cfa) const;
    Dwfl_Module* program_module() const;

    static int frame_callback(Dwfl_Frame* state, void* arg);

    pid_t m_pid;
    const CrashRecord& m_record;
    ProcessMemory& m_memory;
    int m_fd;
    Dwfl* m_dwfl = nullptr;
    std::vector<Frame> m_frames;
};

}  // namespace tarn
