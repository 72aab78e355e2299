#pragma once
// The product version of an installed program, read from the version record the build puts in
// its executable: an ELF section named ".tarn_version" holding two little-endian u32 words,
// (major << 16 | minor) and (build << 16 | revision).
#include <cstdint>
#include <string>

namespace tarn {

class ProgramVersion {
public:
    static constexpr const char* kSectionName = ".tarn_version";

    // "major.minor.build.revision", or the empty string when the file cannot be read, is not a
    // 64-bit little-endian ELF file, or has no complete record. `error` (optional) receives the
    // errno of a failed open or read, ENOEXEC for a file that is not such an ELF file or whose
    // headers point outside it, and ENODATA when the record is missing or shorter than 8 bytes.
    static std::string read(const std::string& path, int* error = nullptr);

    // "%u.%u.%u.%u" of the four 16-bit parts of the two record words.
    static std::string format(uint32_t high, uint32_t low);
};

}  // namespace tarn
