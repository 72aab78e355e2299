// .xcid files as the catalogue and the BCID inserter read them back: the identifiers, the block
// list (into a buffer of the size the caller would give) and the full check.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "distserver/catalogue/FileUtil.h"
#include "fuzz/FuzzSupport.h"

using namespace tarn;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::ScratchDir::get().write("film.xcid", data, size);
    uint8_t cid[20];
    uint8_t gcid[20];
    uint64_t file_size = 0;
    (void)FileUtil::read_xcid_info(path, cid, sizeof cid, gcid, sizeof gcid, &file_size);
    // Callers size the block buffer from the block count the file's size gives; a file that
    // announces more blocks than that must not be read past the buffer.
    fuzz::FuzzInput in(data, size);
    in.u32();
    const uint32_t announced = in.u32();
    uint32_t blocks = std::min<uint32_t>(announced, 4096);
    if ((announced & 1) != 0 && blocks > 0)
        --blocks;  // one block short
    std::vector<uint8_t> bcids(20 * size_t{blocks});
    (void)FileUtil::read_bcid_blocks(path, bcids.data(), static_cast<uint32_t>(bcids.size()));
    const int verified = FileUtil::verify_xcid_file(path);
    if (verified > 0 && static_cast<uint32_t>(verified) != announced)
        __builtin_trap();
    return 0;
}
