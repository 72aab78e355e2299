#pragma once
// The text of one variable in a crash report: its kind and name, then its value read from the
// crashed process as its type says. A structure lists its members on further lines, each one
// tab deeper; an array its first elements. Pointers are printed, not followed, except that a
// character pointer shows the start of its text.
//
//     \tLocal 'count' = 1A
//     \tParameter 'name' = "distnode"
//     \tLocal 'peer' PeerInfo
//     \t\t'port' = 1F40
#include <elfutils/libdw.h>

#include <cstdint>
#include <string>

#include "platform/DwarfExpression.h"

namespace tarn {

class ProcessMemory;

class CrashSymbolPrinter {
public:
    // The whole text of one variable is kept within this many bytes.
    static constexpr size_t kTextLimit = 2048;
    static constexpr int kMaxDepth = 6;
    static constexpr uint64_t kMaxElements = 16;

    explicit CrashSymbolPrinter(const ProcessMemory& memory) : m_memory(memory) {}

    // The text of `variable` (without the leading tab and the line end) as it was at
    // `module_pc`, the program counter relative to the module's DWARF. `kind` is "Parameter ",
    // "Local " or "". Empty when the variable is left out: no name, no location at that point,
    // held in a register, or only a computed value. `address` receives where it lives.
    std::string describe(Dwarf_Die* variable, const char* kind, uint64_t module_pc,
                         const DwarfContext& context, uint64_t* address = nullptr) const;

    // The name of a DIE, also through the DIE it completes; empty when it has none.
    static std::string name_of(Dwarf_Die* die);
    // The name with the namespaces and classes it is declared in ("tarn::SeedFileList::m_x").
    static std::string qualified_name(Dwarf_Die* die);

private:
    // Appends the value of an object of `type` at `address`; false when memory could not be
    // read, which ends the variable's text there.
    bool append_value(Dwarf_Die* type, uint64_t address, int depth, std::string& text) const;
    bool append_members(Dwarf_Die* type, uint64_t address, int depth, std::string& text) const;
    bool append_elements(Dwarf_Die* type, uint64_t address, int depth, std::string& text) const;
    bool append_scalar(Dwarf_Die* type, uint64_t address, std::string& text) const;
    bool append_text(uint64_t address, size_t limit, std::string& text) const;

    const ProcessMemory& m_memory;
};

}  // namespace tarn
