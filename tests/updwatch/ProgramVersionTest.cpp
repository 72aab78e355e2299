// The version record of an installed program: hand-made ELF images with the documented layout,
// damaged ones, and the records the build puts into the real programs.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/TempDir.h"
#include "support/WireHelpers.h"
#include "updwatch/ProgramVersion.h"

namespace tarn {
namespace {

using test::Bytes;
using test::TempDir;
using test::Wire;

// A minimal 64-bit little-endian ELF file: header, section name table, the record, and three
// section headers (null, .shstrtab, the record's section). Each knob breaks one thing.
struct ElfImage {
    // The section the reader looks for by name; the first failure case swaps in a name of the same
    // 13 characters, so every later offset stays the same.
    std::string section_name = ".tarn_version";
    // Two little-endian 32-bit words, 0x00050002 and 0x000300F1; each word gives its high half and
    // then its low half, so 5.2 and then 3.241.
    Bytes record = {0x02, 0x00, 0x05, 0x00, 0xF1, 0x00, 0x03, 0x00};  // 5.2.3.241
    uint8_t elf_class = 2;                                            // 64-bit
    uint8_t data = 1;                                                 // little-endian
    uint32_t record_type = 1;                                         // PROGBITS
    // The 11 bytes of "\0.shstrtab\0" come before the record's name in the name table.
    uint32_t record_name_offset = 11;
    // These zero bytes go between the record and the section headers and move e_shoff by the same
    // amount.
    uint64_t shoff_delta = 0;
    size_t cut_to = 0;  // file cut short to this many bytes when not 0

    // The layout is the 64-byte ELF header, then the name table at 64, then the record right after
    // it, then three 64-byte section headers. With the defaults the table is 25 bytes, the record
    // sits at 89, the headers start at 97 and the file ends at 289.
    std::string bytes() const {
        const std::string names = std::string("\0.shstrtab\0", 11) + section_name + '\0';
        const uint64_t names_off = 64;
        const uint64_t record_off = names_off + names.size();
        const uint64_t shoff = record_off + record.size() + shoff_delta;
        Wire w;
        // e_ident: the magic, class, data, ELF version 1 and nine bytes of padding, 16 bytes in
        // all.
        w.u8(0x7F).text("ELF").u8(elf_class).u8(data).u8(1).fill(9, 0);
        // An x86-64 executable (type 2, machine 62) with no entry point and no program headers;
        // e_shoff points at the section header table.
        w.u16(2).u16(62).u32(1).u64(0).u64(0).u64(shoff).u32(0);
        // Header size 64, no program header entries, three section headers of 64 bytes, and
        // section 1 as the name table.
        w.u16(64).u16(0).u16(0).u16(64).u16(3).u16(1);
        w.text(names);
        for (uint8_t b : record)
            w.u8(b);
        w.fill(shoff_delta, 0);
        section(w, 0, 0, 0, 0);
        section(w, 1, 3, names_off, names.size());
        // A record_type of 8 is SHT_NOBITS, a section that takes no bytes in the file.
        section(w, record_name_offset, record_type, record_off, record.size());
        std::string out(w.bytes().begin(), w.bytes().end());
        // The cut comes after the full layout is written, so the header's offsets still point past
        // the new end.
        if (cut_to != 0)
            out.resize(cut_to);
        return out;
    }

    // Writes one 64-byte Elf64_Shdr: name, type, flags, address, offset, size, link, info, an
    // alignment of 1 and an entry size of 0.
    static void section(Wire& w, uint32_t name, uint32_t type, uint64_t offset, uint64_t size) {
        w.u32(name).u32(type).u64(0).u64(0).u64(offset).u64(size).u32(0).u32(0).u64(1).u64(0);
    }
};

// Every call writes over the same file in dir.
std::string read_version(const TempDir& dir, const std::string& content, int& error) {
    return ProgramVersion::read(dir.write("distnode", content), &error);
}

TEST(ProgramVersionTest, RecordWordsGiveFourParts) {
    TempDir dir;
    // Starting at -1 lets the check below show that a successful read sets it to 0.
    int error = -1;
    EXPECT_EQ("5.2.3.241", read_version(dir, ElfImage().bytes(), error));
    EXPECT_EQ(0, error);
    // 0xFFFF0000 gives 65535.0 and 0x0001FFFF gives 1.65535.
    EXPECT_EQ("65535.0.1.65535", ProgramVersion::format(0xFFFF0000u, 0x0001FFFFu));
}

TEST(ProgramVersionTest, FilesWithoutAUsableRecordGiveNoVersion) {
    struct Case {
        const char* what;
        ElfImage image;
        int error;
    };
    std::vector<Case> cases(9);
    cases[0] = {"no record section", {}, ENODATA};
    cases[0].image.section_name = ".tarn_other__";
    cases[1] = {"record of 4 bytes", {}, ENODATA};
    cases[1].image.record = {1, 0, 0, 0};
    cases[2] = {"record without file bytes", {}, ENODATA};
    cases[2].image.record_type = 8;
    cases[3] = {"32-bit file", {}, ENOEXEC};
    cases[3].image.elf_class = 1;
    cases[4] = {"big-endian file", {}, ENOEXEC};
    cases[4].image.data = 2;
    cases[5] = {"section headers cut off", {}, ENOEXEC};
    // The headers start at 64 + 25 + 8 = 97, so 197 bytes keep the null header and only 36 bytes
    // of the name table's header.
    cases[5].image.cut_to = 64 + 25 + 8 + 100;
    cases[6] = {"header cut off", {}, ENOEXEC};
    // The file ends inside the ELF header, before e_shoff at offset 40.
    cases[6].image.cut_to = 40;
    cases[7] = {"name past the name table", {}, ENODATA};
    cases[7].image.record_name_offset = 4000;
    cases[8] = {"name running to the table's end", {}, ENODATA};
    // Offset 20 leaves 5 bytes of the 25-byte table ("sion" and its terminator), fewer than
    // ".tarn_version" takes.
    cases[8].image.record_name_offset = 20;
    TempDir dir;
    for (const Case& c : cases) {
        // The error is reset for every case, so each case's code is checked on its own.
        int error = 0;
        EXPECT_EQ("", read_version(dir, c.image.bytes(), error)) << c.what;
        EXPECT_EQ(c.error, error) << c.what;
    }
    int error = 0;
    EXPECT_EQ("", read_version(dir, "#!/bin/sh\nexit 0\n", error));
    EXPECT_EQ(ENOEXEC, error);
    EXPECT_EQ("", ProgramVersion::read(dir.path() + "/missing", &error));
    EXPECT_EQ(ENOENT, error);
    EXPECT_EQ("", ProgramVersion::read(dir.path(), &error));
    EXPECT_EQ(ENOEXEC, error);
}

// Builds the dotted four-part version from the build's TARN_VERSION_* macros, in the same form
// that format gives.
std::string project_version() {
    return std::to_string(TARN_VERSION_MAJOR) + "." + std::to_string(TARN_VERSION_MINOR) + "." +
           std::to_string(TARN_VERSION_PATCH) + "." + std::to_string(TARN_VERSION_TWEAK);
}

// Both programs carry the project version, and a record stripped from the file is missed.
TEST(ProgramVersionTest, ProgramsCarryTheProjectVersion) {
#if defined(UPDWATCH_PATH) && defined(DISTNODE_PATH)
    EXPECT_EQ(project_version(), ProgramVersion::read(UPDWATCH_PATH));
    EXPECT_EQ(project_version(), ProgramVersion::read(DISTNODE_PATH));
    TempDir dir;
    const std::string stripped = dir.path() + "/distnode";
    const std::string command = "objcopy --remove-section=.tarn_version '" +
                                std::string(DISTNODE_PATH) + "' '" + stripped + "' 2>/dev/null";
    // If objcopy fails, the test is skipped rather than failed.
    if (std::system(command.c_str()) != 0)
        GTEST_SKIP() << "objcopy is not available";
    int error = 0;
    // With the section removed the file is still ELF, so the error is ENODATA, not ENOEXEC.
    EXPECT_EQ("", ProgramVersion::read(stripped, &error));
    EXPECT_EQ(ENODATA, error);
#else
    GTEST_SKIP() << "the programs are not part of this build";
#endif
}

}  // namespace
}  // namespace tarn
