/*
 * Builds the catalogue's settings from the application and loads the seed file lists once at
 * startup. The seed list, the candidate list and the loader all share one settings object, whose
 * callbacks read the application through a reference.
 */
#include "distserver/CatalogueStartup.h"

#include <ctime>

#include "common/DynamicConfiguration.h"
#include "distserver/DistServerApp.h"
#include "distserver/SeedFileList.h"
#include "distserver/SeedFileListLoader.h"

namespace tarn {

std::shared_ptr<CatalogueSettings> make_catalogue_settings(DistServerApp& app) {
    auto settings =
        std::make_shared<CatalogueSettings>(CatalogueSettings::from_config(app.config()));
    // DynamicConfiguration is initialised before its instance is taken.
    DynamicConfiguration::init(app.config());
    settings->dyna_conf = &DynamicConfiguration::get_instance();
    // app is captured by reference, so it must outlive the settings.
    settings->external_ip = [&app] { return app.get_external_ip(0); };
    settings->clock = [&app] {
        const time_t now = app.get_current_time();
        // An application time of 0 falls back to the wall clock.
        return static_cast<int64_t>(now != 0 ? now : std::time(nullptr));
    };
    // The configured port stays unless the application has a positive one.
    if (app.get_upload_port() > 0)
        settings->upload_server_port = app.get_upload_port();
    return settings;
}

bool load_catalogue_at_startup(DistServerApp& app) {
    const std::shared_ptr<CatalogueSettings> settings = make_catalogue_settings(app);
    SeedFileList& seeds = SeedFileList::get_instance();
    SeedFileList& candidates = SeedFileList::get_candidate_instance();
    seeds.set_settings(settings);
    candidates.set_settings(settings);
    SeedFileListLoader loader(settings);
    const bool loaded = loader.load_catalogue(seeds, candidates);
    // The seed count is published only after a successful load.
    if (loaded)
        app.set_seedfile_count(seeds.size());
    return loaded;
}

}  // namespace tarn
