// .md5 files as the loader, the identifier and the admin port's side-file check read them, and
// the regular-file reader every side file goes through, fed through real files: the first byte
// of the input picks a size limit, the rest is the file.
#include <cstdint>
#include <cstring>
#include <string>

#include "common/RegularFile.h"
#include "distserver/catalogue/FileUtil.h"
#include "fuzz/FuzzSupport.h"

using namespace tarn;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    const uint64_t limit = uint64_t{in.u8()} * 64;
    const std::string text = in.take(in.rest_size());
    const std::string path =
        fuzz::ScratchDir::get().write("film.rmvb.md5", text.data(), text.size());

    char digest[33];
    std::memset(digest, 'X', sizeof digest);
    if (FileUtil::read_md5sum_file(path, digest, sizeof digest)) {
        // Thirty-two bytes of the file's text, none of them blank or NUL, then the end.
        if (digest[32] != '\0' || std::strlen(digest) != 32 ||
            text.find(digest) == std::string::npos)
            __builtin_trap();
        if (text.size() > RegularFileLimit::kMd5)
            __builtin_trap();
    }

    std::string read;
    const int result = read_regular_file(path, limit, read);
    if (result == 1 ? (read != text || text.size() > limit)
                    : (!read.empty() || text.size() <= limit))
        __builtin_trap();
    return 0;
}
