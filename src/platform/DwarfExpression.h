#pragma once
// Evaluation of the DWARF expressions a crash report meets: where a variable lives (a frame
// base offset, an absolute address, an address computed from registers) and the canonical frame
// address of a frame from its call frame information. A variable held in a register or only
// computable as a value is reported as such, so the caller can leave it out.
#include <elfutils/libdw.h>

#include <cstddef>
#include <cstdint>

namespace tarn {

class ProcessMemory;

// The registers of one stack frame in the DWARF numbering of x86-64 (0 rax, 1 rdx, 2 rcx,
// 3 rbx, 4 rsi, 5 rdi, 6 rbp, 7 rsp, 8-15 r8-r15, 16 the return address / rip).
struct DwarfRegisters {
    static constexpr int kCount = 17;
    uint64_t value[kCount] = {};
    bool known[kCount] = {};
};

// What an expression may refer to besides its own operands.
struct DwarfContext {
    DwarfRegisters registers;
    const ProcessMemory* memory = nullptr;  // for DW_OP_deref
    uint64_t bias = 0;                      // load bias of the module, added to DW_OP_addr
    bool has_cfa = false;
    uint64_t cfa = 0;
    bool has_frame_base = false;
    uint64_t frame_base = 0;
};

class DwarfExpression {
public:
    enum class Kind {
        Address,     // the object lives in memory at `value`
        Value,       // the expression computed the value itself
        Register,    // the object is held in a register
        Unavailable  // optimised out, or an operation this evaluator does not follow
    };
    struct Result {
        Kind kind = Kind::Unavailable;
        uint64_t value = 0;
    };

    static Result evaluate(const Dwarf_Op* ops, size_t count, const DwarfContext& context);
};

}  // namespace tarn
