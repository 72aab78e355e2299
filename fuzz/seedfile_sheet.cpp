// The seed file list sheet: tab-separated rows of path, start time and stop time.
#include <cstdint>

#include "fuzz/CatalogueFixture.h"

using namespace tarn;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_logging();
    fuzz::CatalogueFixture::get();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::CatalogueFixture& f = fuzz::CatalogueFixture::get();
    const std::string text = f.expand(data, size);
    const std::string path =
        fuzz::ScratchDir::get().write("seedfilelist", text.data(), text.size());
    SeedFileList seeds{f.settings}, candidates{f.settings};
    f.loader.load_from_seedfilelist(path, seeds, candidates);
    return 0;
}
