// key=value files: the main configuration reader (and what it saves), the update monitor's
// reader, and the index files read through it.
#include <cstdint>

#include "common/ConfigReader.h"
#include "common/ConfigWriter.h"
#include "distserver/catalogue/SeedFileIndex.h"
#include "fuzz/FuzzSupport.h"
#include "updwatch/UpdConfig.h"

using namespace tarn;

// Runs once per input; the input becomes the whole configuration file, rewritten at the same
// scratch path each time, so every reader below sees exactly these bytes.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ScratchDir& dir = fuzz::ScratchDir::get();
    const std::string path = dir.write("distserver.conf", data, size);
    // The keys mix an empty key and one-letter keys with longer dotted ones, so lookups run both
    // for keys the file may hold and for odd ones; -7 and "default" are the fallbacks passed to
    // each lookup.
    static const char* const kKeys[] = {
        "distserver.upload.server.port", "a", "", "x", "pub_first_time", "total_p2p50_uploaded"};

    ConfigWriter reader(path);
    for (const char* key : kKeys) {
        (void)reader.get_int(key, -7);
        (void)reader.get_string(key, "default");
    }
    // What is saved must load again.
    {
        const std::string saved = dir.path() + "/saved.conf";
        // Only a save that succeeds is checked: its output must then load through a plain
        // ConfigReader, or the run traps.
        if (reader.save(saved)) {
            ConfigReader again;
            if (!again.load(saved))
                __builtin_trap();
        }
    }

    UpdConfig upd;
    // UpdConfig's lookups run only when its own load accepts the file.
    if (upd.load(path)) {
        for (const char* key : kKeys) {
            (void)upd.get_int(key, -7);
            (void)upd.get_string(key, "default");
        }
    }

    SeedFileIndex index;
    (void)index.read(path);
    (void)index.text();
    // A fresh index that was never read calls find twice, once with false and once with the
    // default second argument.
    SeedFileIndex found;
    (void)found.find(path, false);
    (void)found.find(path);
    return 0;
}
