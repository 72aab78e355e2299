/*
 * Reads the version record from a 64-bit little-endian ELF executable with plain positioned reads,
 * without loading it. read() takes the file header, finds the real section count and the
 * section-name table (following the section-0 escape for large files), then walks the section
 * headers until one carries kSectionName and formats its first 8 bytes. Every read goes through
 * ElfReader, which refuses any range outside the size seen at open and keeps the errno of a
 * failure, so read() can hand back a precise code.
 */
#include "updwatch/ProgramVersion.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/UniqueFd.h"

namespace tarn {
namespace {

// ELF64 header and section header fields used here, at their offsets in the file.
constexpr size_t kEhdrSize = 64;
constexpr size_t kEhdrShoff = 0x28;
constexpr size_t kEhdrShentsize = 0x3A;
constexpr size_t kEhdrShnum = 0x3C;
constexpr size_t kEhdrShstrndx = 0x3E;
constexpr size_t kShdrSize = 64;
constexpr size_t kShdrName = 0x00;
constexpr size_t kShdrType = 0x04;
constexpr size_t kShdrLink = 0x28;
constexpr size_t kShdrOffset = 0x18;
constexpr size_t kShdrSizeField = 0x20;
constexpr uint32_t kShtNobits = 8;
constexpr uint16_t kShnXindex = 0xFFFF;
constexpr size_t kRecordSize = 8;
// A program has a few dozen sections; anything far beyond is a damaged file.
constexpr uint64_t kMaxSections = 65536;

// Decodes `width` bytes as little-endian: the loop starts at the last byte and shifts left, so
// bytes 34 12 with width 2 give 0x1234.
uint64_t le(const uint8_t* p, int width) {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

struct Section {
    uint32_t name = 0;
    uint32_t type = 0;
    uint32_t link = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
};

Section parse_section(const uint8_t* p) {
    Section s;
    s.name = static_cast<uint32_t>(le(p + kShdrName, 4));
    s.type = static_cast<uint32_t>(le(p + kShdrType, 4));
    s.link = static_cast<uint32_t>(le(p + kShdrLink, 4));
    s.offset = le(p + kShdrOffset, 8);
    s.size = le(p + kShdrSizeField, 8);
    return s;
}

class ElfReader {
public:
    explicit ElfReader(int fd, uint64_t file_size) : m_fd(fd), m_file_size(file_size) {}

    // Reads exactly `n` bytes at `offset`; the range must lie inside the file.
    bool read_at(uint64_t offset, void* buf, uint64_t n) {
        // Written as n > size - offset rather than offset + n > size, so a huge offset or length
        // cannot wrap around and pass.
        if (offset > m_file_size || n > m_file_size - offset) {
            m_error = ENOEXEC;
            return false;
        }
        auto* out = static_cast<uint8_t*>(buf);
        while (n > 0) {
            const ssize_t got = ::pread(m_fd, out, n, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR)
                continue;
            // A zero return means the file ended early, for instance if it shrank after fstat;
            // that is reported as ENOEXEC rather than left at 0.
            if (got <= 0) {
                m_error = got < 0 ? errno : ENOEXEC;
                return false;
            }
            out += got;
            offset += static_cast<uint64_t>(got);
            n -= static_cast<uint64_t>(got);
        }
        return true;
    }

    // Reads only the first kShdrSize bytes of entry `index`; a larger entsize is stepped over and
    // its extra bytes are ignored.
    bool section(uint64_t shoff, uint64_t entsize, uint64_t index, Section& s) {
        uint8_t raw[kShdrSize];
        if (!read_at(shoff + index * entsize, raw, sizeof raw))
            return false;
        s = parse_section(raw);
        return true;
    }

    int error() const { return m_error; }
    void set_error(int error) { m_error = error; }

private:
    int m_fd;
    uint64_t m_file_size;
    int m_error = 0;
};

}  // namespace

std::string ProgramVersion::format(uint32_t high, uint32_t low) {
    char text[48];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", high >> 16, high & 0xFFFFu, low >> 16,
                  low & 0xFFFFu);
    return text;
}

std::string ProgramVersion::read(const std::string& path, int* error) {
    int ignored = 0;
    int& err = error != nullptr ? *error : ignored;
    err = 0;
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        err = errno;
        return std::string();
    }
    if (!S_ISREG(st.st_mode)) {
        err = ENOEXEC;
        return std::string();
    }
    ElfReader elf(fd.get(), static_cast<uint64_t>(st.st_size));
    uint8_t ehdr[kEhdrSize];
    if (!elf.read_at(0, ehdr, sizeof ehdr)) {
        err = elf.error();
        return std::string();
    }
    // 64-bit, little-endian, version 1.
    if (std::memcmp(ehdr,
                    "\x7f"
                    "ELF",
                    4) != 0 ||
        ehdr[4] != 2 || ehdr[5] != 1 || ehdr[6] != 1) {
        err = ENOEXEC;
        return std::string();
    }
    const uint64_t shoff = le(ehdr + kEhdrShoff, 8);
    const uint64_t entsize = le(ehdr + kEhdrShentsize, 2);
    uint64_t shnum = le(ehdr + kEhdrShnum, 2);
    uint64_t shstrndx = le(ehdr + kEhdrShstrndx, 2);
    // A zero offset means there is no section table, so no record can exist (ENODATA); entries
    // shorter than 64 bytes cannot be parsed (ENOEXEC).
    if (shoff == 0 || entsize < kShdrSize) {
        err = shoff == 0 ? ENODATA : ENOEXEC;
        return std::string();
    }
    // Files with very many sections keep the real count and string table index in section 0.
    Section first;
    if (!elf.section(shoff, entsize, 0, first)) {
        err = elf.error();
        return std::string();
    }
    // A count of 0 means the count lives in section 0's size field, and kShnXindex means the
    // name-table index lives in its link field.
    if (shnum == 0)
        shnum = first.size;
    if (shstrndx == kShnXindex)
        shstrndx = first.link;
    if (shnum > kMaxSections || shstrndx >= shnum) {
        err = ENOEXEC;
        return std::string();
    }
    Section strtab;
    if (!elf.section(shoff, entsize, shstrndx, strtab)) {
        err = elf.error();
        return std::string();
    }
    // A size beyond the file length is refused before the vector is allocated, so a damaged header
    // cannot ask for a huge buffer.
    if (strtab.type == kShtNobits || strtab.size > static_cast<uint64_t>(st.st_size)) {
        err = ENOEXEC;
        return std::string();
    }
    std::vector<char> names(strtab.size);
    if (!elf.read_at(strtab.offset, names.data(), strtab.size)) {
        err = elf.error();
        return std::string();
    }
    const size_t wanted = std::strlen(kSectionName) + 1;  // with its terminator
    // Section 0 is the null entry and is skipped; only the first section bearing the name is
    // examined, since a match returns either way.
    for (uint64_t i = 1; i < shnum; ++i) {
        Section s;
        if (!elf.section(shoff, entsize, i, s)) {
            err = elf.error();
            return std::string();
        }
        // Comparing the terminator too makes the match exact, so ".tarn_versionX" fails; the size
        // tests keep the compare inside the name table.
        if (s.name >= names.size() || names.size() - s.name < wanted ||
            std::memcmp(names.data() + s.name, kSectionName, wanted) != 0) {
            continue;
        }
        // Only the first 8 bytes are read; a longer section is accepted and its extra bytes are
        // ignored.
        if (s.type == kShtNobits || s.size < kRecordSize) {
            err = ENODATA;
            return std::string();
        }
        uint8_t record[kRecordSize];
        if (!elf.read_at(s.offset, record, sizeof record)) {
            err = elf.error();
            return std::string();
        }
        return format(static_cast<uint32_t>(le(record, 4)),
                      static_cast<uint32_t>(le(record + 4, 4)));
    }
    err = ENODATA;
    return std::string();
}

}  // namespace tarn
