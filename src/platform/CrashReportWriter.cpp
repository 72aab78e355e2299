/*
 * Writes the full crash report from the helper process. run reads the CrashRecord out of the
 * crashed process through ProcessMemory, opens the report file and drives one CrashReportWriter.
 * write attaches libdwfl to the process, writes the exception and register lines, then unwinds the
 * crashed thread starting from the saved signal-context registers. It prints the call stack, then
 * each frame's parameters and locals, then the globals of the program module and possibly the
 * faulting module. frame_callback collects frames into m_frames, and CFAs are filled in after the
 * walk. The Dwfl session in m_dwfl belongs to the writer and is ended in its destructor.
 */
#include "platform/CrashReportWriter.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <fcntl.h>
#include <libelf.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "platform/CrashSymbolPrinter.h"
#include "platform/CrashText.h"

namespace tarn {

namespace {

// Caps the unwind: frame_callback stops the walk once this many frames are collected, so a corrupt
// or looping stack still ends.
constexpr size_t kMaxFrames = 128;

// The signal context's general registers in the DWARF numbering of x86-64.
constexpr int kDwarfToContext[DwarfRegisters::kCount] = {
    REG_RAX, REG_RDX, REG_RCX, REG_RBX, REG_RSI, REG_RDI, REG_RBP, REG_RSP, REG_R8,
    REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
// Output longer than 255 characters is cut off. vsnprintf returns the full length, so for n = 300
// the string keeps only the 255 characters actually stored. An error or empty output gives "".
std::string format(const char* pattern, ...) {
    char buffer[256];
    va_list args;
    va_start(args, pattern);
    int n = vsnprintf(buffer, sizeof buffer, pattern, args);
    va_end(args);
    return n > 0 ? std::string(buffer, std::min(static_cast<size_t>(n), sizeof buffer - 1)) : "";
}

// __cxa_demangle returns null for names that are not mangled C++ names, such as C functions; the
// raw name is then returned unchanged. Its result is malloc'd, hence the free.
std::string demangle(const char* name) {
    int status = 0;
    char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    if (plain == nullptr)
        return name;
    std::string result(plain);
    free(plain);
    return result;
}

}  // namespace

// Returns kHelperNoAccess when the process cannot be read or the magic does not match, which
// rejects a bad record address before any field is used.
int CrashReportWriter::run(pid_t pid, uint64_t record_address) {
    ProcessMemory memory(pid);
    CrashRecord record;
    if (!memory.open() || !memory.read(record_address, &record, sizeof record) ||
        record.magic != CrashRecord::kMagic)
        return CrashReporter::kHelperNoAccess;
    // The paths come from the other process's memory; forcing a terminator keeps open and the path
    // handling from reading past the arrays.
    record.report_path[CrashRecord::kPathMax - 1] = '\0';
    record.program_path[CrashRecord::kPathMax - 1] = '\0';
    // The report holds the process's strings: for its owner only, and never written through a
    // link planted in its place.
    int fd = ::open(record.report_path,
                    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0)
        return CrashReporter::kHelperNoAccess;
    {
        // The inner scope makes the writer's destructor run dwfl_end before the file is synced and
        // closed.
        CrashReportWriter writer(pid, record, memory, fd);
        writer.write();
    }
    ::fdatasync(fd);
    ::close(fd);
    // Reports success once the file is open, even if some lines could not be written or the unwind
    // failed.
    return CrashReporter::kHelperWritten;
}

void CrashReportWriter::write_exception(int fd, const CrashRecord& record,
                                        const char* fault_location) {
    const uint64_t* r = record.registers;
    CrashText text;
    text.add(kSeparator).write_to(fd);
    text.add("Time:           ").utc_time(record.crash_time).add("\n").write_to(fd);
    text.add("Process:        ").decimal(record.process_id).add("\n").write_to(fd);
    text.add("Thread:         ")
        .decimal(record.thread_id)
        .add(" ")
        .add(record.thread_name, strnlen(record.thread_name, sizeof record.thread_name))
        .add("\n")
        .write_to(fd);
    // The signal number is shown as eight hex digits, so SIGSEGV (11) prints as 0000000B. RSP is
    // passed so that exception_name can tell a stack overflow from other faults.
    text.add("Exception code: ")
        .hex(static_cast<uint32_t>(record.signo), 8)
        .add(" ")
        .add(CrashReporter::exception_name(record.signo, record.code, record.fault_address,
                                           r[REG_RSP]))
        .add("\n")
        .write_to(fd);
    // sigabbrev_np gives null for a signal number it does not know; "?" is printed then.
    const char* abbreviation = sigabbrev_np(record.signo);
    text.add("Signal:         SIG").add(abbreviation != nullptr ? abbreviation : "?");
    // A positive si_code means the kernel raised the signal, so the fault address means something.
    // Otherwise another process sent it, and the record holds the sender's pid and uid instead.
    if (record.code > 0)
        text.add(" code ").decimal(record.code).add(" address ").hex(record.fault_address, 16);
    else
        text.add(" sent by process ")
            .decimal(record.sender_pid)
            .add(" (user ")
            .decimal(record.sender_uid)
            .add(")");
    text.add("\n").write_to(fd);
    text.add("Fault address:  ").hex(r[REG_RIP], 16);
    if (fault_location != nullptr)
        text.add(" ").add(fault_location);
    text.add("\n").write_to(fd);
}

// The registers are printed in a fixed order, RAX to R15, followed by the segment, flag and
// pointer lines.
void CrashReportWriter::write_registers(int fd, const CrashRecord& record) {
    static const struct {
        const char* name;
        int index;
    } kGeneral[] = {{"RAX:", REG_RAX}, {"RBX:", REG_RBX}, {"RCX:", REG_RCX}, {"RDX:", REG_RDX},
                    {"RSI:", REG_RSI}, {"RDI:", REG_RDI}, {"R8: ", REG_R8},  {"R9: ", REG_R9},
                    {"R10:", REG_R10}, {"R11:", REG_R11}, {"R12:", REG_R12}, {"R13:", REG_R13},
                    {"R14:", REG_R14}, {"R15:", REG_R15}};
    const uint64_t* r = record.registers;
    // cs, gs, fs and (where the kernel saves it) ss, 16 bits each.
    uint64_t segments = r[REG_CSGSFS];
    CrashText text;
    text.add("\nRegisters:\n");
    for (const auto& reg : kGeneral)
        text.add(reg.name).hex(r[reg.index], 16).add("\n");
    text.write_to(fd);
    // CS is taken from bits 0–15, GS from 16–31, FS from 32–47 and SS from 48–63. For example,
    // 0x002B000000000033 gives CS 0033 and SS 002B.
    text.add("CS:RIP:").hex(segments & 0xFFFF, 4).add(":").hex(r[REG_RIP], 16).add("\n");
    text.add("SS:RSP:")
        .hex((segments >> 48) & 0xFFFF, 4)
        .add(":")
        .hex(r[REG_RSP], 16)
        .add("  RBP:")
        .hex(r[REG_RBP], 16)
        .add("\n");
    text.add("FS:")
        .hex((segments >> 32) & 0xFFFF, 4)
        .add("  GS:")
        .hex((segments >> 16) & 0xFFFF, 4)
        .add("\n");
    // Only the low 32 bits of RFLAGS are shown, as eight hex digits.
    text.add("Flags:").hex(r[REG_EFL] & 0xFFFFFFFF, 8).add("\n").write_to(fd);
}

CrashReportWriter::CrashReportWriter(pid_t pid, const CrashRecord& record, ProcessMemory& memory,
                                     int fd)
    : m_pid(pid), m_record(record), m_memory(memory), m_fd(fd) {}

// m_dwfl stays null when attach was never reached or dwfl_begin failed. It is non-null even after
// a failed module report, and it is ended here in both cases.
CrashReportWriter::~CrashReportWriter() {
    if (m_dwfl != nullptr)
        dwfl_end(m_dwfl);
}

// Partial writes are continued and EINTR is retried. Any other error or a zero-byte write drops
// the rest of the line silently; with O_NONBLOCK this includes EAGAIN.
void CrashReportWriter::write_line(const std::string& line) {
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(m_fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// dwfl_linux_proc_find_elf locates each module through the process's /proc entries. Success needs
// both the module report and its end to succeed.
bool CrashReportWriter::attach() {
    // Separate debug files are looked for beside the program and under /usr/lib/debug.
    static char* debuginfo_path = nullptr;
    static const Dwfl_Callbacks callbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo,
                                             nullptr, &debuginfo_path};
    m_dwfl = dwfl_begin(&callbacks);
    if (m_dwfl == nullptr)
        return false;
    dwfl_report_begin(m_dwfl);
    return dwfl_linux_proc_report(m_dwfl, m_pid) == 0 &&
           dwfl_report_end(m_dwfl, nullptr, nullptr) == 0;
}

void CrashReportWriter::write() {
    bool attached = attach();
    // The fault location uses a two-digit section number, for example "10:0000000000000139
    // /opt/tarn/bin/distnode".
    std::string location = attached ? location_of(m_record.registers[REG_RIP], 2) : "";
    write_exception(m_fd, m_record, location.empty() ? nullptr : location.c_str());
    write_registers(m_fd, m_record);
    // Without libdwfl there is no stack, variables or globals, so the report ends after the
    // registers, as the in-process minimal report does.
    if (!attached) {
        write_line("\n");
        return;
    }
    unwind();
    write_line("\nCall stack:\n");
    write_line("Address           Frame             Function            SourceFile\n");
    for (const Frame& frame : m_frames)
        write_line(frame_line(frame) + "\n");
    write_line("========================\n");
    write_line("Local Variables And Parameters\n");
    // The frames are listed a second time so that each one heads its own block of parameters and
    // locals.
    for (const Frame& frame : m_frames) {
        write_line(frame_line(frame) + "\n");
        write_frame_variables(frame);
        write_line("\n");
    }
    write_line("========================\n");
    write_line("Global Variables\n");
    write_globals();
    write_line("\n");
}

// dwfl_module_address_section turns offset into a section-relative offset. When no section is
// found, the offset is taken from the module start and section 0 is printed. The main file path is
// preferred over the module name, with "?" when neither is known.
std::string CrashReportWriter::location_of(uint64_t address, int section_width) const {
    Dwfl_Module* module = dwfl_addrmodule(m_dwfl, address);
    if (module == nullptr)
        return "";
    Dwarf_Addr offset = address;
    Dwarf_Addr bias = 0;
    Elf_Scn* section = dwfl_module_address_section(module, &offset, &bias);
    Dwarf_Addr start = 0;
    const char* main_file = nullptr;
    const char* name =
        dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, &main_file, nullptr);
    if (section == nullptr)
        offset = address - start;
    std::string path = main_file != nullptr ? main_file : name != nullptr ? name : "?";
    return format("%0*zX:%016lX ", section_width, section != nullptr ? elf_ndxscn(section) : 0,
                  static_cast<unsigned long>(offset)) +
           path;
}

// The thread callbacks, in order, are next_thread, get_thread, memory_read and
// set_initial_registers; there are no detach callbacks. All memory reads go through ProcessMemory.
void CrashReportWriter::unwind() {
    static const Dwfl_Thread_Callbacks callbacks = {
        // next_thread: the crashed thread is the only one walked.
        [](Dwfl*, void* arg, void** thread_arg) -> pid_t {
            if (*thread_arg != nullptr)
                return 0;
            *thread_arg = arg;
            return static_cast<CrashReportWriter*>(arg)->m_record.thread_id;
        },
        [](Dwfl*, pid_t tid, void* arg, void** thread_arg) -> bool {
            *thread_arg = arg;
            return tid == static_cast<CrashReportWriter*>(arg)->m_record.thread_id;
        },
        [](Dwfl*, Dwarf_Addr address, Dwarf_Word* result, void* arg) -> bool {
            uint64_t value = 0;
            if (!static_cast<CrashReportWriter*>(arg)->m_memory.read_word(address, value))
                return false;
            *result = value;
            return true;
        },
        // The walk starts from the registers of the signal context, not from the handler.
        [](Dwfl_Thread* thread, void* thread_arg) -> bool {
            const CrashRecord& record = static_cast<CrashReportWriter*>(thread_arg)->m_record;
            Dwarf_Word registers[DwarfRegisters::kCount];
            for (int i = 0; i < DwarfRegisters::kCount; ++i)
                registers[i] = record.registers[kDwarfToContext[i]];
            // Registers 0 to 16 are set in DWARF order; column 16 is RIP, where the unwind starts.
            return dwfl_thread_state_registers(thread, 0, DwarfRegisters::kCount, registers);
        },
        nullptr, nullptr};
    // If attaching fails, m_frames stays empty and the call stack sections print only their
    // headings.
    if (!dwfl_attach_state(m_dwfl, nullptr, m_pid, &callbacks, this))
        return;
    dwfl_getthread_frames(m_dwfl, m_record.thread_id, frame_callback, this);
    // CFAs are worked out after the walk from each frame's recovered registers. A frame without a
    // module or CFI keeps has_cfa false and shows 0.
    for (Frame& frame : m_frames) {
        Dwfl_Module* module = dwfl_addrmodule(m_dwfl, frame.lookup);
        frame.has_cfa = module != nullptr && frame_cfa(module, frame, frame.cfa);
    }
}

// libdwfl calls this once per frame, innermost first, and the return value decides whether the
// walk goes on.
int CrashReportWriter::frame_callback(Dwfl_Frame* state, void* arg) {
    auto* writer = static_cast<CrashReportWriter*>(arg);
    Frame frame;
    bool activation = false;
    // A pc of 0 marks the end of the stack.
    if (!dwfl_frame_pc(state, &frame.pc, &activation) || frame.pc == 0)
        return DWARF_CB_ABORT;
    // A caller's pc is the return address, which may already belong to the next line or
    // function; the call instruction is just before it.
    frame.lookup = activation ? frame.pc : frame.pc - 1;
    for (int i = 0; i < DwarfRegisters::kCount; ++i) {
        Dwarf_Word value = 0;
        // Only registers that libdwfl could recover for this frame are marked known; the rest stay
        // unknown to the expression evaluator.
        if (dwfl_frame_reg(state, i, &value) == 0) {
            frame.registers.value[i] = value;
            frame.registers.known[i] = true;
        }
    }
    writer->m_frames.push_back(frame);
    return writer->m_frames.size() < kMaxFrames ? DWARF_CB_OK : DWARF_CB_ABORT;
}

// Tries the module's .eh_frame CFI first, then .debug_frame. The CFA rule for the biased address
// is evaluated against the frame's registers. Only an Address result counts, and
// dwarf_cfi_addrframe's malloc'd rule is freed on each pass.
bool CrashReportWriter::frame_cfa(Dwfl_Module* module, const Frame& frame, uint64_t& cfa) const {
    DwarfContext context;
    context.registers = frame.registers;
    context.memory = &m_memory;
    for (int kind = 0; kind < 2; ++kind) {
        Dwarf_Addr bias = 0;
        Dwarf_CFI* cfi =
            kind == 0 ? dwfl_module_eh_cfi(module, &bias) : dwfl_module_dwarf_cfi(module, &bias);
        Dwarf_Frame* rule = nullptr;
        if (cfi == nullptr || dwarf_cfi_addrframe(cfi, frame.lookup - bias, &rule) != 0)
            continue;
        Dwarf_Op* ops = nullptr;
        size_t count = 0;
        DwarfExpression::Result result;
        if (dwarf_frame_cfa(rule, &ops, &count) == 0)
            result = DwarfExpression::evaluate(ops, count, context);
        free(rule);
        if (result.kind == DwarfExpression::Kind::Address) {
            cfa = result.value;
            return true;
        }
    }
    return false;
}

// For example, with lookup = pc - 1 and a symbol offset of 0x41, the displacement printed is +42,
// the return address's own offset. An address with no symbol falls back to a four-digit
// section:offset module.
std::string CrashReportWriter::frame_line(const Frame& frame) const {
    std::string line = format("%016lX  %016lX  ", static_cast<unsigned long>(frame.pc),
                              static_cast<unsigned long>(frame.has_cfa ? frame.cfa : 0));
    Dwfl_Module* module = dwfl_addrmodule(m_dwfl, frame.lookup);
    GElf_Off offset = 0;
    GElf_Sym symbol;
    const char* name = module != nullptr ? dwfl_module_addrinfo(module, frame.lookup, &offset,
                                                                &symbol, nullptr, nullptr, nullptr)
                                         : nullptr;
    if (name != nullptr)
        line += demangle(name) +
                format("+%lX", static_cast<unsigned long>(offset + (frame.pc - frame.lookup)));
    else
        line += location_of(frame.pc, 4);
    // The source line is looked up at lookup, so a caller's line is the line of the call rather
    // than the one after it.
    Dwfl_Line* source = module != nullptr ? dwfl_module_getsrc(module, frame.lookup) : nullptr;
    int line_number = 0;
    const char* file = source != nullptr
                           ? dwfl_lineinfo(source, nullptr, &line_number, nullptr, nullptr, nullptr)
                           : nullptr;
    if (file != nullptr)
        line += format("  %s line %d", file, line_number);
    return line;
}

void CrashReportWriter::write_frame_variables(const Frame& frame) {
    Dwfl_Module* module = dwfl_addrmodule(m_dwfl, frame.lookup);
    Dwarf_Addr bias = 0;
    Dwarf_Die* unit =
        module != nullptr ? dwfl_module_addrdie(module, frame.lookup, &bias) : nullptr;
    if (unit == nullptr)
        return;
    uint64_t module_pc = frame.lookup - bias;
    Dwarf_Die* scopes = nullptr;
    // dwarf_getscopes lists scopes from innermost to outermost and allocates the array freed
    // below. On error the count is negative and nothing is printed.
    int count = dwarf_getscopes(unit, module_pc, &scopes);
    int function = -1;
    int concrete = -1;
    for (int i = 0; i < count; ++i) {
        int tag = dwarf_tag(&scopes[i]);
        // function is the innermost function scope, possibly inlined, whose variables are printed.
        // concrete is the enclosing real subprogram, whose DW_AT_frame_base serves any inlined
        // scopes within it.
        if (function < 0 && (tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine))
            function = i;
        if (tag == DW_TAG_subprogram) {
            concrete = i;
            break;
        }
    }
    if (function >= 0) {
        DwarfContext context;
        context.registers = frame.registers;
        context.memory = &m_memory;
        context.bias = bias;
        context.has_cfa = frame.has_cfa;
        context.cfa = frame.cfa;
        // Where the function's frame base cannot be worked out, the usual one is assumed.
        context.has_frame_base = frame.has_cfa;
        context.frame_base = frame.cfa;
        Dwarf_Attribute base;
        Dwarf_Op* ops = nullptr;
        size_t length = 0;
        // Passing 1 as the last argument asks for at most one location expression valid at
        // module_pc. If evaluation does not give an address, the frame base is marked unknown
        // rather than left at the CFA.
        if (concrete >= 0 && dwarf_attr(&scopes[concrete], DW_AT_frame_base, &base) != nullptr &&
            dwarf_getlocation_addr(&base, module_pc, &ops, &length, 1) == 1) {
            DwarfExpression::Result result = DwarfExpression::evaluate(ops, length, context);
            context.has_frame_base = result.kind == DwarfExpression::Kind::Address;
            context.frame_base = result.value;
        }
        write_scope_variables(&scopes[function], module_pc, context);
    }
    free(scopes);
}

// Only lexical blocks that contain module_pc are entered, so locals of blocks the code is not in
// are left out. Children with other tags, such as nested inlined subroutines, are skipped.
void CrashReportWriter::write_scope_variables(Dwarf_Die* scope, uint64_t module_pc,
                                              const DwarfContext& context) {
    CrashSymbolPrinter printer(m_memory);
    Dwarf_Die child;
    if (dwarf_child(scope, &child) != 0)
        return;
    do {
        std::string text;
        switch (dwarf_tag(&child)) {
            case DW_TAG_formal_parameter:
                text = printer.describe(&child, "Parameter ", module_pc, context);
                break;
            case DW_TAG_variable:
                text = printer.describe(&child, "Local ", module_pc, context);
                break;
            case DW_TAG_lexical_block:
                if (dwarf_haspc(&child, module_pc) == 1)
                    write_scope_variables(&child, module_pc, context);
                break;
            default:
                break;
        }
        if (!text.empty())
            write_line("\t" + text + "\n");
    } while (dwarf_siblingof(&child, &child) == 0);
}

// A module matches only when its name is exactly the recorded program path. The first match stops
// the search; with no match the result is null.
Dwfl_Module* CrashReportWriter::program_module() const {
    struct Search {
        const char* path;
        Dwfl_Module* found;
    } search{m_record.program_path, nullptr};
    dwfl_getmodules(
        m_dwfl,
        [](Dwfl_Module* module, void**, const char* name, Dwarf_Addr, void* arg) -> int {
            auto* s = static_cast<Search*>(arg);
            if (name == nullptr || strcmp(name, s->path) != 0)
                return DWARF_CB_OK;
            s->found = module;
            return DWARF_CB_ABORT;
        },
        &search, 0);
    return search.found;
}

void CrashReportWriter::write_globals() {
    // The program's own globals; a crash in the C library (an abort, a signal that arrived
    // during a system call) says nothing through the library's. A module shipped beside the
    // program is the program's too.
    std::vector<Dwfl_Module*> modules;
    if (Dwfl_Module* program = program_module())
        modules.push_back(program);
    Dwfl_Module* faulting = dwfl_addrmodule(m_dwfl, m_record.registers[REG_RIP]);
    const char* name = faulting != nullptr ? dwfl_module_info(faulting, nullptr, nullptr, nullptr,
                                                              nullptr, nullptr, nullptr, nullptr)
                                           : nullptr;
    std::string directory = m_record.program_path;
    // The directory keeps its trailing slash, for example "/opt/tarn/bin/". A path with no slash
    // gives an empty string and the root gives "/", and both fail the size check below.
    directory.erase(directory.rfind('/') + 1);
    // The faulting module must sit directly in the program's directory. For example,
    // "/opt/tarn/bin/libx.so" qualifies, but "/opt/tarn/bin/plugins/liby.so" does not, and neither
    // does a faulting module that is the program itself.
    if (name != nullptr && (modules.empty() || faulting != modules[0]) && directory.size() > 1 &&
        strncmp(name, directory.c_str(), directory.size()) == 0 &&
        strchr(name + directory.size(), '/') == nullptr)
        modules.push_back(faulting);
    // seen is shared by all compile units of all modules, so an address is printed at most once
    // across the section.
    std::unordered_set<uint64_t> seen;
    for (Dwfl_Module* module : modules) {
        Dwarf_Addr bias = 0;
        Dwarf_Die* unit = nullptr;
        while ((unit = dwfl_module_nextcu(module, unit, &bias)) != nullptr)
            write_namespace_globals(unit, bias, seen);
    }
}

// Descends only through namespaces: variables declared inside classes or functions are not visited
// here. describe is called with pc 0 and no prefix, and reports the variable's address.
void CrashReportWriter::write_namespace_globals(Dwarf_Die* parent, uint64_t bias,
                                                std::unordered_set<uint64_t>& seen) {
    CrashSymbolPrinter printer(m_memory);
    DwarfContext context;
    context.memory = &m_memory;
    context.bias = bias;
    Dwarf_Die child;
    if (dwarf_child(parent, &child) != 0)
        return;
    do {
        int tag = dwarf_tag(&child);
        if (tag == DW_TAG_namespace) {
            write_namespace_globals(&child, bias, seen);
            // continue in a do-while jumps to the condition, so the walk still moves on to the
            // next sibling.
            continue;
        }
        if (tag != DW_TAG_variable)
            continue;
        uint64_t address = 0;
        std::string text = printer.describe(&child, "", 0, context, &address);
        // Inline and template variables are defined in every unit that uses them.
        if (text.empty() || !seen.insert(address).second)
            continue;
        std::string name = CrashSymbolPrinter::qualified_name(&child);
        // The standard library's own objects say nothing about this program.
        if (name.compare(0, 5, "std::") == 0 || name.compare(0, 11, "__gnu_cxx::") == 0)
            continue;
        // Replaces the plain name, taken as starting at index 1 of describe's text, with the fully
        // qualified name.
        text.replace(1, CrashSymbolPrinter::name_of(&child).size(), name);
        write_line("\t" + text + "\n");
    } while (dwarf_siblingof(&child, &child) == 0);
}

}  // namespace tarn
