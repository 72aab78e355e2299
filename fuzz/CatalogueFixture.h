#pragma once
// A catalogue for the loader targets: settings with a fixed clock whose system file directory is
// in the scratch directory, and one film there (with its side files) that inputs can name as
// "$D/film.rmvb": the loader then reaches the records it builds, not only the lines it refuses.
#include <cstdint>
#include <memory>
#include <string>

#include "common/AppClock.h"
#include "common/scanstat.h"
#include "distserver/catalogue/CatalogueSettings.h"
#include "distserver/catalogue/SeedFileList.h"
#include "distserver/catalogue/SeedFileListLoader.h"
#include "fuzz/FuzzSupport.h"

namespace tarn::fuzz {

class CatalogueFixture {
public:
    static CatalogueFixture& get() {
        static CatalogueFixture fixture;
        return fixture;
    }

    // The input with every "$D/" made the scratch directory.
    std::string expand(const uint8_t* data, size_t size) const {
        std::string text(reinterpret_cast<const char*>(data), size);
        const std::string dir = ScratchDir::get().path() + "/";
        for (size_t at = text.find("$D/"); at != std::string::npos;
             at = text.find("$D/", at + dir.size())) {
            text.replace(at, 3, dir);
        }
        return text;
    }

    AppClock clock;
    std::shared_ptr<CatalogueSettings> settings = make_settings(clock);
    scanstat progress;
    SeedFileListLoader loader{settings, progress};
    std::string film;

private:
    static std::shared_ptr<CatalogueSettings> make_settings(AppClock& clock) {
        // 2026-12-01: the service times of the seed corpus's lines fall either side of it.
        clock.set_steady_seconds(1796083200);
        clock.set_wall(1796083200);
        auto settings = std::make_shared<CatalogueSettings>();
        settings->clock = &clock;
        settings->system_file_path = ScratchDir::get().path() + "/sysfile/";
        settings->timeout_file_dir.clear();  // files out of service time stay where they are
        return settings;
    }

    CatalogueFixture() {
        std::filesystem::create_directories(settings->system_file_path);
        std::string bytes(300000, '\0');
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>(i * 131 + (i >> 9));
        film = ScratchDir::get().write("film.rmvb", bytes.data(), bytes.size());
        SeedFileList seeds{settings}, candidates{settings};
        loader.load_seedfile(film, 0, 0, true, seeds, candidates);
    }
};

}  // namespace tarn::fuzz
