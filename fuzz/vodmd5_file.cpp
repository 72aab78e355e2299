// .vodmd5 files checked against their film: the first eight bytes of the input are the film's
// size (the film is sparse, since its bytes are not read), the rest is the .vodmd5 text.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "fuzz/FuzzSupport.h"
#include "split_info/VodMd5File.h"

using namespace tarn;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput in(data, size);
    const uint64_t film_size = (uint64_t{in.u32()} | uint64_t{in.u32()} << 32) & ((1ULL << 42) - 1);
    fuzz::ScratchDir& dir = fuzz::ScratchDir::get();
    const std::string film = dir.path() + "/film.wmv";
    {
        UniqueFd fd(::open(film.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(film_size)) != 0)
            return 0;
    }
    const std::string text = in.take(in.rest_size());
    const std::string vodmd5 = dir.write("film.wmv.vodmd5", text.data(), text.size());
    (void)verify_vod_file(film, vodmd5);
    return 0;
}
