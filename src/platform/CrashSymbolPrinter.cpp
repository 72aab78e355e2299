/*
 * Turns one variable's DWARF description into report text. describe finds where the variable lives
 * at a program counter by evaluating its location expression. append_value then walks the type:
 * append_members handles structures, classes and unions, append_elements handles arrays, and
 * append_scalar handles base, enumeration and pointer types. Each of them reads the crashed
 * process's bytes through the ProcessMemory given at construction. The recursion shares one
 * growing string and a depth; a failed read returns false up the chain and ends the text there,
 * while a type it cannot interpret returns true and is simply left without a value.
 */
#include "platform/CrashSymbolPrinter.h"

#include <cxxabi.h>
#include <dwarf.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/ProcessMemory.h"

namespace tarn {

namespace {

// The attribute by which a definition placed outside its namespace or class refers to its
// declaration inside it (DWARF attribute 0x47).
constexpr unsigned kDeclarationOfDefinition = 0x47;

// Follows DW_AT_type, also through a DIE this one completes; false for a DIE without a type, such
// as a pointer to void, which is why type_name falls back to "void".
bool type_of(Dwarf_Die* die, Dwarf_Die* type) {
    Dwarf_Attribute attr;
    return dwarf_attr_integrate(die, DW_AT_type, &attr) != nullptr &&
           dwarf_formref_die(&attr, type) != nullptr;
}

// Like type_of, but strips typedefs and qualifiers from the result, so a pointer to const char
// yields the base type char.
bool peeled_type_of(Dwarf_Die* die, Dwarf_Die* type) {
    Dwarf_Die declared;
    return type_of(die, &declared) && dwarf_peel_type(&declared, type) == 0;
}

bool unsigned_attr(Dwarf_Die* die, unsigned name, Dwarf_Word& value) {
    Dwarf_Attribute attr;
    return dwarf_attr_integrate(die, name, &attr) != nullptr && dwarf_formudata(&attr, &value) == 0;
}

bool flag_attr(Dwarf_Die* die, unsigned name) {
    Dwarf_Attribute attr;
    bool flag = false;
    return dwarf_attr_integrate(die, name, &attr) != nullptr && dwarf_formflag(&attr, &flag) == 0 &&
           flag;
}

bool is_pointer_tag(int tag) {
    return tag == DW_TAG_pointer_type || tag == DW_TAG_reference_type ||
           tag == DW_TAG_rvalue_reference_type || tag == DW_TAG_ptr_to_member_type;
}

// Pointer-like types without a byte size count as 8 bytes; any other type without a size gives 0,
// which callers take as not printable.
uint64_t size_of(Dwarf_Die* type) {
    Dwarf_Word size = 0;
    if (dwarf_aggregate_size(type, &size) == 0)
        return size;
    return is_pointer_tag(dwarf_tag(type)) ? sizeof(uint64_t) : 0;
}

// The element count of a one-dimensional array; false for arrays of several dimensions or
// of unknown bound.
bool element_count(Dwarf_Die* array, uint64_t& count) {
    Dwarf_Die child;
    if (dwarf_child(array, &child) != 0)
        return false;
    bool found = false;
    do {
        if (dwarf_tag(&child) != DW_TAG_subrange_type)
            continue;
        if (found)
            return false;
        found = true;
        Dwarf_Word value;
        // DW_AT_count gives the count directly; otherwise the bounds are inclusive, so an upper
        // bound of 9 with the default lower bound of 0 gives 10 elements.
        if (unsigned_attr(&child, DW_AT_count, value)) {
            count = value;
        } else if (unsigned_attr(&child, DW_AT_upper_bound, value)) {
            Dwarf_Word lower = 0;
            unsigned_attr(&child, DW_AT_lower_bound, lower);
            count = value + 1 - lower;
        } else {
            return false;
        }
    } while (dwarf_siblingof(&child, &child) == 0);
    return found;
}

// A named DIE gives its own name. Pointers and references append * or & to their target, and
// arrays append [n] or []. Unnamed wrappers such as const fall through to their target, so a
// pointer to const char prints as char*. A chain deeper than 8 ends in "?".
std::string type_name(Dwarf_Die* type, int depth = 0) {
    if (depth > 8)
        return "?";
    const char* name = dwarf_diename(type);
    if (name != nullptr)
        return name;
    Dwarf_Die inner;
    bool has_inner = type_of(type, &inner);
    switch (dwarf_tag(type)) {
        case DW_TAG_pointer_type:
            return (has_inner ? type_name(&inner, depth + 1) : std::string("void")) + "*";
        case DW_TAG_reference_type:
        case DW_TAG_rvalue_reference_type:
            return (has_inner ? type_name(&inner, depth + 1) : std::string("?")) + "&";
        case DW_TAG_array_type: {
            uint64_t count = 0;
            std::string element = has_inner ? type_name(&inner, depth + 1) : std::string("?");
            return element_count(type, count) ? element + "[" + std::to_string(count) + "]"
                                              : element + "[]";
        }
        default:
            return has_inner ? type_name(&inner, depth + 1) : std::string("<anonymous>");
    }
}

// A one-byte base type with a character encoding; arrays of it and pointers to it are printed as
// text.
bool is_character(Dwarf_Die* type) {
    Dwarf_Word encoding = 0;
    return dwarf_tag(type) == DW_TAG_base_type && size_of(type) == 1 &&
           unsigned_attr(type, DW_AT_encoding, encoding) &&
           (encoding == DW_ATE_signed_char || encoding == DW_ATE_unsigned_char ||
            encoding == DW_ATE_UTF);
}

void append_format(std::string& text, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// vsnprintf returns the untruncated length, so the append is capped at the 127 bytes that fit
// before the terminator, and longer output is cut.
void append_format(std::string& text, const char* format, ...) {
    char buffer[128];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n > 0)
        text.append(buffer, std::min(static_cast<size_t>(n), sizeof buffer - 1));
}

// Each nested line gets one tab more than its depth, because the report adds one leading tab to
// the variable's own line: depth 1 gives two tabs, as in the header's 'port' example.
void new_line(std::string& text, int depth) {
    text += "\n";
    text.append(static_cast<size_t>(depth) + 1, '\t');
}

}  // namespace

std::string CrashSymbolPrinter::name_of(Dwarf_Die* die) {
    Dwarf_Attribute attr;
    const char* name = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_name, &attr));
    return name != nullptr ? name : "";
}

std::string CrashSymbolPrinter::qualified_name(Dwarf_Die* die) {
    // The linkage name holds the namespaces and classes of anything with external linkage.
    Dwarf_Attribute attr;
    const char* linkage = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_linkage_name, &attr));
    if (linkage != nullptr) {
        int status = 0;
        // The demangled text is allocated with malloc, hence the free; when demangling fails the
        // result is null and the scope walk below is used instead.
        char* plain = abi::__cxa_demangle(linkage, nullptr, nullptr, &status);
        if (plain != nullptr) {
            std::string result(plain);
            free(plain);
            return result;
        }
    }
    // Otherwise the scopes around the declaration are named one by one.
    Dwarf_Die declaration = *die;
    // An out-of-line definition's scopes are those of its declaration, so the walk starts there
    // while the name still comes from the definition itself.
    if (dwarf_attr(die, kDeclarationOfDefinition, &attr) != nullptr)
        dwarf_formref_die(&attr, &declaration);
    std::string name = name_of(die);
    Dwarf_Die* scopes = nullptr;
    // Scopes run outwards from the DIE itself at index 0, and each enclosing name is prepended.
    // For m_x in class SeedFileList in namespace tarn, index 1 gives SeedFileList::m_x and index 2
    // gives tarn::SeedFileList::m_x. Function and block scopes are skipped, and a count that is
    // not positive leaves the bare name.
    int count = dwarf_getscopes_die(&declaration, &scopes);
    for (int i = 1; i < count; ++i) {
        int tag = dwarf_tag(&scopes[i]);
        if (tag != DW_TAG_namespace && tag != DW_TAG_class_type && tag != DW_TAG_structure_type &&
            tag != DW_TAG_union_type)
            continue;
        const char* scope = dwarf_diename(&scopes[i]);
        name = (scope != nullptr ? std::string(scope) : std::string("(anonymous namespace)")) +
               "::" + name;
    }
    free(scopes);
    return name;
}

std::string CrashSymbolPrinter::describe(Dwarf_Die* variable, const char* kind, uint64_t module_pc,
                                         const DwarfContext& context, uint64_t* address) const {
    std::string name = name_of(variable);
    Dwarf_Attribute location;
    if (name.empty() || dwarf_attr(variable, DW_AT_location, &location) == nullptr)
        return "";
    Dwarf_Op* ops = nullptr;
    size_t count = 0;
    // Exactly one location must cover module_pc; otherwise the variable is not live there and gets
    // no text.
    if (dwarf_getlocation_addr(&location, module_pc, &ops, &count, 1) != 1)
        return "";
    DwarfExpression::Result where = DwarfExpression::evaluate(ops, count, context);
    // A register location or a computed value has no memory to read, so such a variable gives no
    // text.
    if (where.kind != DwarfExpression::Kind::Address)
        return "";
    if (address != nullptr)
        *address = where.value;
    std::string text = std::string(kind) + "'" + name + "'";
    Dwarf_Die type;
    if (type_of(variable, &type))
        append_value(&type, where.value, 1, text);
    // Nested appends stop once the text passes the limit, but the last one may overshoot it, so
    // the result is cut to exactly kTextLimit bytes.
    if (text.size() > kTextLimit)
        text.resize(kTextLimit);
    return text;
}

bool CrashSymbolPrinter::append_value(Dwarf_Die* type, uint64_t address, int depth,
                                      std::string& text) const {
    // Returning false here ends the whole walk, not just this member, once the text is over the
    // limit.
    if (text.size() > kTextLimit)
        return false;
    Dwarf_Die peeled;
    if (dwarf_peel_type(type, &peeled) != 0)
        return true;
    switch (dwarf_tag(&peeled)) {
        case DW_TAG_structure_type:
        case DW_TAG_class_type:
        case DW_TAG_union_type:
            text += " " + type_name(type);
            // The name is printed from the declared type, with its typedef kept, while members are
            // read from the peeled type; at kMaxDepth only the name is shown.
            return depth < kMaxDepth ? append_members(&peeled, address, depth, text) : true;
        case DW_TAG_array_type:
            text += " " + type_name(type);
            return depth < kMaxDepth ? append_elements(&peeled, address, depth, text) : true;
        default:
            return append_scalar(&peeled, address, text);
    }
}

bool CrashSymbolPrinter::append_members(Dwarf_Die* type, uint64_t address, int depth,
                                        std::string& text) const {
    Dwarf_Die child;
    if (dwarf_child(type, &child) != 0)
        return true;
    do {
        int tag = dwarf_tag(&child);
        if (tag != DW_TAG_member && tag != DW_TAG_inheritance)
            continue;
        // Static members have no place inside the object.
        if (flag_attr(&child, DW_AT_external) || flag_attr(&child, DW_AT_declaration))
            continue;
        Dwarf_Word offset = 0;
        Dwarf_Attribute attr;
        // A member without a data member location sits at offset 0, as union members do; only a
        // constant offset is accepted.
        if (dwarf_attr(&child, DW_AT_data_member_location, &attr) != nullptr &&
            dwarf_formudata(&attr, &offset) != 0)
            continue;  // a virtual base, located at run time
        Dwarf_Die member_type;
        bool typed = type_of(&child, &member_type);
        // A base class line is labelled with the base's type name, and its members follow one
        // level deeper.
        std::string name = tag == DW_TAG_inheritance
                               ? (typed ? type_name(&member_type) : std::string("?"))
                               : name_of(&child);
        new_line(text, depth);
        text += "'" + (name.empty() ? std::string("<anonymous>") : name) + "'";
        // A bit field is listed by name only, since its bits need not start at the byte offset
        // read here.
        bool bit_field = dwarf_hasattr(&child, DW_AT_bit_size);
        if (typed && !bit_field && !append_value(&member_type, address + offset, depth + 1, text))
            return false;
    } while (dwarf_siblingof(&child, &child) == 0);
    return true;
}

bool CrashSymbolPrinter::append_elements(Dwarf_Die* type, uint64_t address, int depth,
                                         std::string& text) const {
    uint64_t count = 0;
    Dwarf_Die element_type, peeled;
    if (!element_count(type, count) || !type_of(type, &element_type) ||
        dwarf_peel_type(&element_type, &peeled) != 0)
        return true;
    // A character array is shown as text from at most its first 32 bytes rather than one line per
    // element; an empty array adds nothing.
    if (is_character(&peeled))
        return count == 0 || append_text(address, std::min<uint64_t>(count, 32), text);
    uint64_t size = size_of(&element_type);
    if (size == 0)
        return true;
    // At most kMaxElements (16) elements are listed, each size bytes apart: element 3 of an int
    // array at A is read at A + 12.
    for (uint64_t i = 0; i < count && i < kMaxElements; ++i) {
        new_line(text, depth);
        text += "'[" + std::to_string(i) + "]'";
        if (!append_value(&element_type, address + i * size, depth + 1, text))
            return false;
    }
    return true;
}

bool CrashSymbolPrinter::append_scalar(Dwarf_Die* type, uint64_t address, std::string& text) const {
    int tag = dwarf_tag(type);
    // Other tags print nothing and so do sizes other than 1, 2, 4 or 8, such as a 16-byte long
    // double; neither stops the walk.
    if (tag != DW_TAG_base_type && tag != DW_TAG_enumeration_type && !is_pointer_tag(tag))
        return true;
    uint64_t size = size_of(type);
    Dwarf_Word encoding = 0;
    bool is_float = tag == DW_TAG_base_type && unsigned_attr(type, DW_AT_encoding, encoding) &&
                    encoding == DW_ATE_float;
    unsigned char bytes[8];
    if (size != 1 && size != 2 && size != 4 && size != 8)
        return true;
    // Only a failed read of the value itself ends the variable's text.
    if (!m_memory.read(address, bytes, size))
        return false;
    switch (size) {
        case 1:
            append_format(text, " = %X", bytes[0]);
            return true;
        case 2: {
            uint16_t v;
            memcpy(&v, bytes, sizeof v);
            append_format(text, " = %X", v);
            return true;
        }
        case 4: {
            uint32_t v;
            memcpy(&v, bytes, sizeof v);
            if (is_float) {
                float f;
                memcpy(&f, bytes, sizeof f);
                append_format(text, " = %f", static_cast<double>(f));
            } else {
                append_format(text, " = %X", v);
            }
            return true;
        }
        default: {
            uint64_t v;
            memcpy(&v, bytes, sizeof v);
            if (is_float) {
                double d;
                memcpy(&d, bytes, sizeof d);
                append_format(text, " = %lf", d);
                return true;
            }
            Dwarf_Die target;
            if (tag == DW_TAG_pointer_type && peeled_type_of(type, &target) &&
                is_character(&target)) {
                size_t before = text.size();
                // Text is shown only when a whole window of it can be read.
                char probe[32];
                if (m_memory.read(v, probe, sizeof probe) && append_text(v, sizeof probe, text))
                    return true;
                // When the target cannot be read, whatever was added is rolled back and the
                // pointer prints as a hexadecimal address; the pointer's own read already
                // succeeded, so this never ends the text.
                text.resize(before);
            }
            append_format(text, " = %lX", static_cast<unsigned long>(v));
            return true;
        }
    }
}

// The bytes are read in one call, so an unreadable window yields no text at all. Output stops at
// the first NUL: a 5-character string prints as those 5 characters, a 40-character one is cut to
// 31.
bool CrashSymbolPrinter::append_text(uint64_t address, size_t limit, std::string& text) const {
    char chars[32];
    limit = std::min(limit, sizeof chars);
    if (!m_memory.read(address, chars, limit))
        return false;
    text += " = \"";
    // At most 31 characters, so the text always ends inside the window; control characters
    // would break the report's lines.
    for (size_t i = 0; i < limit && i < sizeof chars - 1 && chars[i] != '\0'; ++i) {
        unsigned char c = static_cast<unsigned char>(chars[i]);
        text += (c < 0x20 || c == 0x7F) ? '.' : chars[i];
    }
    text += "\"";
    return true;
}

}  // namespace tarn
