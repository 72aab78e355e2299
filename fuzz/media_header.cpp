// ASF and RealMedia headers: the input is the whole film. When a film's split information can
// be worked out, its .vodmd5 file is written from it, and that file must pass the check.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "fuzz/FuzzSupport.h"
#include "split_info/SplitInfo.h"
#include "split_info/VodMd5File.h"

using namespace tarn;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        UniqueFd fd(::memfd_create("film", 0));
        if (!fd || ::write(fd.get(), data, size) != static_cast<ssize_t>(size))
            return 0;
        SplitInfo info;
        if (parse_split_info(fd.get(), size, "film", info))
            (void)vod_length(info);
    }
    fuzz::ScratchDir& dir = fuzz::ScratchDir::get();
    const std::string film = dir.write("film.rmvb", data, size);
    const std::string vodmd5 = dir.path() + "/film.rmvb.vodmd5";
    ::unlink(vodmd5.c_str());
    SplitInfo info;
    if (generate_split_info(film, info, vodmd5) && !verify_vod_file(film, vodmd5))
        __builtin_trap();
    return 0;
}
