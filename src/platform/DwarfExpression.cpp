/*
 * Evaluates a DWARF location expression on a fixed stack of 64 words. Register values, frame base,
 * CFA, load bias and memory come from the DwarfContext of the frame being reported. The top entry
 * left at the end is returned as an address. DW_OP_stack_value returns it as a value instead, and
 * a lone register operation reports only that the variable is in a register. Overflow, underflow,
 * an unknown register, a failed read or an unsupported operation makes the result the default
 * Result, which callers treat as no location.
 */
#include "platform/DwarfExpression.h"

#include <dwarf.h>

#include "platform/ProcessMemory.h"

namespace tarn {

namespace {

constexpr size_t kStackDepth = 64;

// Push fails at 64 entries, and pop or top fail on an empty stack, so a malformed expression ends
// in failure instead of reading outside the array.
class Stack {
public:
    bool push(uint64_t v) {
        if (m_size == kStackDepth)
            return false;
        m_items[m_size++] = v;
        return true;
    }
    bool pop(uint64_t& v) {
        if (m_size == 0)
            return false;
        v = m_items[--m_size];
        return true;
    }
    bool top(uint64_t& v) const {
        if (m_size == 0)
            return false;
        v = m_items[m_size - 1];
        return true;
    }
    bool empty() const { return m_size == 0; }

private:
    uint64_t m_items[kStackDepth];
    size_t m_size = 0;
};

// Only registers the context marks as known are usable; DWARF numbers at or past
// DwarfRegisters::kCount fail as well.
bool register_value(const DwarfContext& context, uint64_t number, uint64_t& value) {
    if (number >= static_cast<uint64_t>(DwarfRegisters::kCount) || !context.registers.known[number])
        return false;
    value = context.registers.value[number];
    return true;
}

// Applies a binary operator to the two topmost entries.
bool binary(Stack& stack, unsigned atom) {
    // b is the top entry and a the one below it, so DW_OP_minus on a stack of 10 then 3 gives 7.
    uint64_t b, a;
    if (!stack.pop(b) || !stack.pop(a))
        return false;
    int64_t sa = static_cast<int64_t>(a), sb = static_cast<int64_t>(b);
    uint64_t r;
    switch (atom) {
        case DW_OP_plus:
            r = a + b;
            break;
        case DW_OP_minus:
            r = a - b;
            break;
        case DW_OP_mul:
            r = a * b;
            break;
        case DW_OP_and:
            r = a & b;
            break;
        case DW_OP_or:
            r = a | b;
            break;
        case DW_OP_xor:
            r = a ^ b;
            break;
        // A shift count of 64 or more would be undefined in C++, so it gives 0, or all ones for an
        // arithmetic shift of a negative value.
        case DW_OP_shl:
            r = b < 64 ? a << b : 0;
            break;
        case DW_OP_shr:
            r = b < 64 ? a >> b : 0;
            break;
        case DW_OP_shra:
            r = static_cast<uint64_t>(b < 64 ? sa >> b : (sa < 0 ? -1 : 0));
            break;
        // Comparisons treat both operands as signed and push 1 or 0.
        case DW_OP_eq:
            r = sa == sb;
            break;
        case DW_OP_ne:
            r = sa != sb;
            break;
        case DW_OP_lt:
            r = sa < sb;
            break;
        case DW_OP_le:
            r = sa <= sb;
            break;
        case DW_OP_gt:
            r = sa > sb;
            break;
        case DW_OP_ge:
            r = sa >= sb;
            break;
        default:
            return false;
    }
    return stack.push(r);
}

}  // namespace

DwarfExpression::Result DwarfExpression::evaluate(const Dwarf_Op* ops, size_t count,
                                                  const DwarfContext& context) {
    Result unavailable;
    if (ops == nullptr || count == 0)
        return unavailable;
    Stack stack;
    for (size_t i = 0; i < count; ++i) {
        const Dwarf_Op& op = ops[i];
        unsigned atom = op.atom;
        uint64_t v;
        if (atom >= DW_OP_lit0 && atom <= DW_OP_lit31) {
            if (!stack.push(atom - DW_OP_lit0))
                return unavailable;
            continue;
        }
        if (atom >= DW_OP_breg0 && atom <= DW_OP_breg31) {
            // The signed offset is added in unsigned arithmetic and wraps: an offset of -8 with
            // the register at 0x7ffd1000 gives 0x7ffd0ff8.
            if (!register_value(context, atom - DW_OP_breg0, v) || !stack.push(v + op.number))
                return unavailable;
            continue;
        }
        if ((atom >= DW_OP_reg0 && atom <= DW_OP_reg31) || atom == DW_OP_regx) {
            // A register holds the value rather than an address. Only a lone register operation is
            // reported as one; registers mixed with other operations are not followed.
            return count == 1 ? Result{Kind::Register, 0} : unavailable;
        }
        switch (atom) {
            case DW_OP_addr:
                // A static address in the module's DWARF is moved by the load bias to where the
                // module sits in the crashed process.
                if (!stack.push(op.number + context.bias))
                    return unavailable;
                break;
            case DW_OP_const1u:
            case DW_OP_const1s:
            case DW_OP_const2u:
            case DW_OP_const2s:
            case DW_OP_const4u:
            case DW_OP_const4s:
            case DW_OP_const8u:
            case DW_OP_const8s:
            case DW_OP_constu:
            case DW_OP_consts:
                if (!stack.push(op.number))
                    return unavailable;
                break;
            case DW_OP_bregx:
                if (!register_value(context, op.number, v) || !stack.push(v + op.number2))
                    return unavailable;
                break;
            case DW_OP_fbreg:
                // A frame-based location needs the frame base computed for this frame; without it
                // the variable is left out.
                if (!context.has_frame_base || !stack.push(context.frame_base + op.number))
                    return unavailable;
                break;
            case DW_OP_call_frame_cfa:
                if (!context.has_cfa || !stack.push(context.cfa))
                    return unavailable;
                break;
            case DW_OP_plus_uconst:
                if (!stack.pop(v) || !stack.push(v + op.number))
                    return unavailable;
                break;
            case DW_OP_dup:
                if (!stack.top(v) || !stack.push(v))
                    return unavailable;
                break;
            case DW_OP_drop:
                if (!stack.pop(v))
                    return unavailable;
                break;
            case DW_OP_neg:
                if (!stack.pop(v) || !stack.push(0 - v))
                    return unavailable;
                break;
            case DW_OP_not:
                if (!stack.pop(v) || !stack.push(~v))
                    return unavailable;
                break;
            case DW_OP_deref:
                // One word is read from the crashed process; without a ProcessMemory, or at an
                // unreadable address, evaluation ends.
                if (!stack.pop(v) || context.memory == nullptr ||
                    !context.memory->read_word(v, v) || !stack.push(v))
                    return unavailable;
                break;
            case DW_OP_stack_value:
                // Must be the last operation: the value itself, not a location.
                if (i + 1 != count || !stack.pop(v))
                    return unavailable;
                return Result{Kind::Value, v};
            case DW_OP_plus:
            case DW_OP_minus:
            case DW_OP_mul:
            case DW_OP_and:
            case DW_OP_or:
            case DW_OP_xor:
            case DW_OP_shl:
            case DW_OP_shr:
            case DW_OP_shra:
            case DW_OP_eq:
            case DW_OP_ne:
            case DW_OP_lt:
            case DW_OP_le:
            case DW_OP_gt:
            case DW_OP_ge:
                if (!binary(stack, atom))
                    return unavailable;
                break;
            default:
                // Pieces, entry values, implicit values and pointers, TLS: not followed.
                return unavailable;
        }
    }
    // Entries below the top are ignored, and an expression that leaves the stack empty yields no
    // location.
    uint64_t address;
    if (!stack.pop(address))
        return unavailable;
    return Result{Kind::Address, address};
}

}  // namespace tarn
