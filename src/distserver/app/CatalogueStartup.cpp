#include "distserver/app/CatalogueStartup.h"

#include "common/DynamicConfiguration.h"
#include "common/scanstat.h"
#include "distserver/app/DistServerApp.h"
#include "distserver/catalogue/SeedFileList.h"
#include "distserver/catalogue/SeedFileListLoader.h"
#include "distserver/hub/HubReporting.h"

namespace tarn {

std::shared_ptr<CatalogueSettings> make_catalogue_settings(DistServerApp& app) {
    // The settings were read with the configuration; only the hooks are added here.
    auto settings = std::make_shared<CatalogueSettings>(app.catalogue_settings());
    settings->dyna_conf = &DynamicConfiguration::get_instance();
    settings->external_ip = [&app] { return app.get_external_ip(0); };
    settings->clock = &app.clock();
    if (app.get_upload_port() > 0)
        settings->upload_server_port = app.get_upload_port();
    if (HubReporting* hub = app.hub_reporting()) {
        settings->announce_new_file = [hub](const SeedFileInfo& r) { hub->announce_added(r); };
        settings->announce_removed_file = [hub](const SeedFileInfo& r) {
            hub->announce_removed(r);
        };
        settings->announce_published_file = [hub](const SeedFileInfo& r) {
            hub->announce_published(r);
        };
    }
    return settings;
}

bool load_catalogue_at_startup(DistServerApp& app) {
    const std::shared_ptr<CatalogueSettings> settings = make_catalogue_settings(app);
    SeedFileList& seeds = SeedFileList::get_instance();
    SeedFileList& candidates = SeedFileList::get_candidate_instance();
    seeds.set_settings(settings);
    candidates.set_settings(settings);
    SeedFileListLoader loader(settings, scanstat::get_instance());
    const bool loaded = loader.load_catalogue(seeds, candidates);
    if (loaded)
        app.set_seedfile_count(seeds.size());
    return loaded;
}

}  // namespace tarn
