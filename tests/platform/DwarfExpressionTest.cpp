/*
 * Checks DwarfExpression::evaluate, which runs a list of DWARF location operations against a
 * DwarfContext of recovered registers, frame addresses and load bias, and reports a kind with a
 * value. One table of cases shares one base context. Each case's kind is compared, and its value
 * only for addresses and computed values. A second loop replays one expression at several return
 * addresses, showing that evaluate reads register 16 from the context it is given on each call.
 */
#include "platform/DwarfExpression.h"

#include <gtest/gtest.h>

#include <dwarf.h>

#include <utility>
#include <vector>

using namespace tarn;

namespace {

using Kind = DwarfExpression::Kind;

// Builds one operation with its two operands; every other field stays zero from the value
// initialisation.
Dwarf_Op op(uint8_t atom, Dwarf_Word number = 0, Dwarf_Word number2 = 0) {
    Dwarf_Op o{};
    o.atom = atom;
    o.number = number;
    o.number2 = number2;
    return o;
}

// Keeps the two's-complement bits of a negative offset in the unsigned operand, so -20 travels as
// 2^64-20, and the expected results show it read back as signed.
Dwarf_Word offset(int64_t value) {
    return static_cast<Dwarf_Word>(value);
}

TEST(DwarfExpression, LocationsOfVariablesAndFrames) {
    DwarfContext context;
    context.registers.value[6] = 0x7ffc0000f000;  // rbp
    context.registers.known[6] = true;
    context.registers.value[7] = 0x7ffc0000e000;  // rsp
    context.registers.known[7] = true;
    context.registers.value[16] = 0x401000;  // rip
    context.registers.known[16] = true;
    context.has_cfa = true;
    context.cfa = 0x7ffc0000f010;
    context.has_frame_base = true;
    context.frame_base = 0x7ffc0000f010;
    context.bias = 0x555500000000;
    // A copy that differs only in the frame-base flag, so the fbreg case shows that the stored
    // frame_base is ignored once has_frame_base is false.
    DwarfContext no_frame_base = context;
    no_frame_base.has_frame_base = false;

    struct Case {
        const char* what;
        std::vector<Dwarf_Op> ops;
        const DwarfContext* context;
        Kind kind;
        uint64_t value;
    };
    // Expected values worked through: fbreg -20 gives 0x7ffc0000f010-20; breg6 -8 gives
    // 0x7ffc0000f000-8 = 0x7ffc0000eff8; bregx 7,16 gives 0x7ffc0000e000+16; addr 0x4010 adds the
    // bias for 0x555500004010; constu 100, consts -30, plus, plus_uconst 5 give 75. Register 3 is
    // never marked known, so breg3 is unavailable.
    const Case cases[] = {
        {"frame base offset",
         {op(DW_OP_fbreg, offset(-20))},
         &context,
         Kind::Address,
         0x7ffc0000f010 - 20},
        {"frame base unknown",
         {op(DW_OP_fbreg, offset(-20))},
         &no_frame_base,
         Kind::Unavailable,
         0},
        {"canonical frame address",
         {op(DW_OP_call_frame_cfa)},
         &context,
         Kind::Address,
         0x7ffc0000f010},
        {"static variable", {op(DW_OP_addr, 0x4010)}, &context, Kind::Address, 0x555500004010},
        {"register plus offset",
         {op(DW_OP_breg6, offset(-8))},
         &context,
         Kind::Address,
         0x7ffc0000eff8},
        {"extended register plus offset",
         {op(DW_OP_bregx, 7, 16)},
         &context,
         Kind::Address,
         0x7ffc0000e010},
        {"register not recovered", {op(DW_OP_breg3, 0)}, &context, Kind::Unavailable, 0},
        {"held in a register", {op(DW_OP_reg0)}, &context, Kind::Register, 0},
        {"held in an extended register", {op(DW_OP_regx, 20)}, &context, Kind::Register, 0},
        {"computed value",
         {op(DW_OP_breg7, 4), op(DW_OP_stack_value)},
         &context,
         Kind::Value,
         0x7ffc0000e004},
        {"value not last",
         {op(DW_OP_lit1), op(DW_OP_stack_value), op(DW_OP_lit2)},
         &context,
         Kind::Unavailable,
         0},
        {"constant arithmetic",
         {op(DW_OP_constu, 100), op(DW_OP_consts, offset(-30)), op(DW_OP_plus),
          op(DW_OP_plus_uconst, 5)},
         &context,
         Kind::Address,
         75},
        {"part of an object", {op(DW_OP_reg0), op(DW_OP_piece, 4)}, &context, Kind::Unavailable, 0},
        {"entry value", {op(DW_OP_entry_value, 1)}, &context, Kind::Unavailable, 0},
        {"dereference without memory",
         {op(DW_OP_breg7, 0), op(DW_OP_deref)},
         &context,
         Kind::Unavailable,
         0},
        {"operator on an empty stack", {op(DW_OP_plus)}, &context, Kind::Unavailable, 0},
        {"empty", {}, &context, Kind::Unavailable, 0},
    };
    for (const Case& c : cases) {
        DwarfExpression::Result r =
            DwarfExpression::evaluate(c.ops.data(), c.ops.size(), *c.context);
        EXPECT_EQ(r.kind, c.kind) << c.what;
        // Register and Unavailable results carry no checked value, so only Address and Value
        // results are compared on it.
        if (c.kind == Kind::Address || c.kind == Kind::Value) {
            EXPECT_EQ(r.value, c.value) << c.what;
        }
    }

    // The frame rule of a lazily bound call's entry: the frame grows by 8 once the entry has
    // pushed its index, from the eleventh byte of each 16-byte entry on.
    const std::vector<Dwarf_Op> plt = {op(DW_OP_breg7, 8), op(DW_OP_breg16, 0), op(DW_OP_lit15),
                                       op(DW_OP_and),      op(DW_OP_lit11),     op(DW_OP_ge),
                                       op(DW_OP_lit3),     op(DW_OP_shl),       op(DW_OP_plus)};
    // Traced: breg7 8 gives 0x7ffc0000e008; rip & 15 compared with 11 yields 0 or 1, and shifting
    // that left by 3 adds 0 or 8. 0x40100A masks to 10, giving 0x7ffc0000e008; 0x40100B masks to
    // 11 and 0x40101F to 15, both giving 0x7ffc0000e010.
    const std::pair<uint64_t, uint64_t> entries[] = {{0x401000, 0x7ffc0000e008},
                                                     {0x40100A, 0x7ffc0000e008},
                                                     {0x40100B, 0x7ffc0000e010},
                                                     {0x40101F, 0x7ffc0000e010}};
    for (const auto& [rip, cfa] : entries) {
        // Each copy changes only the value of register 16, which stays marked known from the base
        // context.
        DwarfContext at = context;
        at.registers.value[16] = rip;
        DwarfExpression::Result r = DwarfExpression::evaluate(plt.data(), plt.size(), at);
        EXPECT_EQ(r.kind, Kind::Address);
        EXPECT_EQ(r.value, cfa) << std::hex << rip;
    }
}

}  // namespace
