// The seedfiles list a previous run wrote ("{|}"-separated lines), read at start-up instead of
// a directory scan.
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
        fuzz::ScratchDir::get().write("seedfiles.dat", text.data(), text.size());
    SeedFileList list{f.settings};
    f.loader.load_from_seedfiles_dat(list, path);
    for (int i = 0; i < list.size(); ++i)
        (void)list.at(i)->m_path;
    return 0;
}
