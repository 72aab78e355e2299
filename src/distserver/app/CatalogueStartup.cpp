/*
 * Builds the catalogue's runtime settings and the start-up components that use them.
 * make_catalogue_settings copies the application's catalogue settings into a shared object and
 * attaches callbacks that send file announcements to the hub reporting and the statistics hub, and
 * movie id requests to the movie registry. load_catalogue_at_startup gives that one object to both
 * the catalogue and the candidate list before the loader fills them. catalogue_load wraps the
 * temp-file removal and the load into one component, and the two add_ functions register the file
 * mover and the file list updater, each configured only inside its start step.
 */
#include "distserver/app/CatalogueStartup.h"

#include <filesystem>
#include <string>
#include <utility>

#include "common/AtomicFile.h"
#include "common/DynamicConfiguration.h"
#include "common/Text.h"
#include "distserver/app/DistServerApp.h"
#include "distserver/catalogue/FileListUpdater.h"
#include "distserver/catalogue/MvFileThread.h"
#include "distserver/catalogue/SeedFileListLoader.h"
#include "distserver/hub/HubReporting.h"
#include "distserver/hub/MovieUnionClient.h"
#include "distserver/hub/StatHub.h"

namespace tarn {

// The hooks capture app, hub and stats by reference, so all three must outlive the returned
// settings and every list that holds it.
std::shared_ptr<CatalogueSettings> make_catalogue_settings(DistServerApp& app, HubReporting& hub,
                                                           StatHub& stats) {
    // The settings were read with the configuration; only the hooks are added here.
    auto settings = std::make_shared<CatalogueSettings>(app.catalogue_settings());
    settings->dyna_conf = &app.dyna_conf();
    settings->external_ip = [&app] { return app.get_external_ip(0); };
    settings->clock = &app.clock();
    // A positive upload port from the application replaces the configured one; zero or less keeps
    // the value read from the configuration.
    if (app.get_upload_port() > 0)
        settings->upload_server_port = app.get_upload_port();
    settings->announce_new_file = [&hub, &stats](const SeedFileInfo& r) {
        hub.announce_added(r);
        stats.file_added(r);
    };
    settings->announce_removed_file = [&hub, &stats](const SeedFileInfo& r) {
        hub.announce_removed(r);
        stats.file_removed(r);
    };
    // A published file is announced to the hub as published, but the statistics hub counts it as
    // an added file, just like a new one.
    settings->announce_published_file = [&hub, &stats](const SeedFileInfo& r) {
        hub.announce_published(r);
        stats.file_added(r);
    };
    settings->peer_count_query = [&stats](const SeedFileInfo& r) { stats.query_peer_count(r); };
    // Binds the registry by reference when the hook is made; the found id is written into mid, and
    // the registry's result is returned unchanged.
    settings->movie_id_request = [&registry = app.movie_registry()](
                                     const std::string& key, const std::string& vod_path,
                                     const std::string& film_url, const std::string& cid_hex,
                                     uint32_t size, uint32_t vod_length, int32_t& mid) {
        return registry.get_mid_of_movie(key, vod_path, film_url, cid_hex, size, vod_length, mid);
    };
    return settings;
}

bool load_catalogue_at_startup(DistServerApp& app, HubReporting& hub, StatHub& stats,
                               std::function<bool()> stop) {
    const std::shared_ptr<CatalogueSettings> settings = make_catalogue_settings(app, hub, stats);
    SeedFileList& seeds = app.catalogue();
    SeedFileList& candidates = app.candidates();
    // The catalogue and the candidates share one settings object, so the hooks behave the same for
    // both lists.
    seeds.set_settings(settings);
    candidates.set_settings(settings);
    SeedFileListLoader loader(settings, app.scan_progress());
    if (stop)
        loader.set_stop_check(stop);
    const bool loaded = loader.load_catalogue(seeds, candidates);
    // Checked after the load returns: a stop skips the cleaning choices, the count and the
    // registration, and returns false even if something loaded.
    if (stop && stop())
        return false;
    // Files set aside by an earlier cleaning stay aside across a restart.
    FileListUpdater::apply_cleaning_choices(app.updater_settings(), seeds);
    // A failed load leaves the seed file count and the statistics registration untouched.
    if (loaded) {
        app.set_seedfile_count(seeds.size());
        stats.register_all(seeds);
    }
    return loaded;
}

void remove_abandoned_replacements(const DistServerApp& app) {
    const CatalogueSettings& catalogue = app.catalogue_settings();
    const FileListUpdaterSettings& updater = app.updater_settings();
    std::string last_loaded_dir =
        std::filesystem::path(updater.last_loaded_file).parent_path().string();
    // Directories that hold single files are cleaned without descending (second argument false).
    // An empty parent becomes the working directory ".", as for a last-loaded file named plainly
    // "list.dat".
    for (const std::string& dir : {catalogue.system_file_path, updater.dat_dir,
                                   last_loaded_dir.empty() ? std::string(".") : last_loaded_dir})
        remove_abandoned_temp_files(dir, false);
    // Seed trees and the collect directory are cleaned recursively. Empty entries are skipped,
    // such as those from a trailing ';' or an unset collect directory.
    std::vector<std::string> trees = split(catalogue.seedfile_dir_list, ";");
    trees.push_back(app.get_pub_dir());
    for (const std::string& dir : trees) {
        if (!dir.empty())
            remove_abandoned_temp_files(dir, true);
    }
}

ComponentList::Component catalogue_load(DistServerApp& app, HubReporting& hub, StatHub& stats,
                                        std::vector<uint32_t> check_points,
                                        std::function<bool()> stop, ComponentList::Step stopped) {
    ComponentList::Component c;
    c.name = "catalogue";
    c.check_points = std::move(check_points);
    c.start = [&app, &hub, &stats, stop = std::move(stop)] {
        remove_abandoned_replacements(app);
        load_catalogue_at_startup(app, hub, stats, stop);
        // The load's own result is ignored: the component fails only when stop reports true, and
        // its start_failed step is the given stopped.
        return !stop();
    };
    c.start_failed = std::move(stopped);
    return c;
}

void add_file_mover(ComponentList& list, DistServerApp& app, ComponentList::Place place) {
    MvFileThread& mover = app.file_mover();
    ComponentList::Component c = ComponentList::worker("file mover", mover, std::move(place));
    c.start = [&app, &mover] {
        // The journal name is appended to dat_dir with no separator added. It is set before start
        // so the thread begins with it.
        mover.set_journal(app.updater_settings().dat_dir + MvFileThread::kJournalName);
        return mover.start();
    };
    list.add(std::move(c));
}

void add_file_list_updater(ComponentList& list, DistServerApp& app, ComponentList::Place place) {
    FileListUpdater& updater = app.file_list_updater();
    ComponentList::Component c =
        ComponentList::worker("file list updater", updater, std::move(place));
    c.start = [&app, &updater] {
        // Configured inside start rather than when added, so the updater sees the catalogue's
        // settings pointer as it is when the component runs.
        updater.configure(app.updater_settings(), app.catalogue().settings_ptr(),
                          app.pipe_writer());
        return updater.start();
    };
    list.add(std::move(c));
}

}  // namespace tarn
