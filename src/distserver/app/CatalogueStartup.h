#pragma once
// Loading the catalogue when distnode starts.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/ComponentList.h"
#include "distserver/catalogue/CatalogueSettings.h"

namespace tarn {

class DistServerApp;
class HubReporting;
class StatHub;

// The catalogue's settings as the application read them, with its dynamic configuration, its
// external addresses, its clock, its upload port, the movie registry, and the announcements of
// files and the peer count queries to the hub reporting and the statistics hub.
std::shared_ptr<CatalogueSettings> make_catalogue_settings(DistServerApp& app, HubReporting& hub,
                                                           StatHub& stats);

// Loads the seed file list sheet and the seed directories (or the seedfiles list) into the
// application's catalogue and its candidates, publishing the progress in its scan progress
// record that the local monitor reads, and records the number of seed files in the
// application; every seed file is then registered with the CID down-times handler. A catalogue
// that loads nothing does not stop the start-up; the result only tells
// whether any load reported success. `stop` is asked between files and between the chunks of a
// film being hashed: true ends the load at once, with no side file of the film being hashed
// written and nothing registered.
bool load_catalogue_at_startup(DistServerApp& app, HubReporting& hub, StatHub& stats,
                               std::function<bool()> stop = nullptr);

// Removes the temporary files that replacements killed in an earlier run left where the
// catalogue keeps its files: the system file directory, the data directory, the directory of
// the last-loaded list, and the seed and collect directories with everything below them (the
// per-file settings files and the mover's copies), before the load could take one for a film.
void remove_abandoned_replacements(const DistServerApp& app);

// The start-up's entries of the catalogue. The load: the abandoned replacements removed, then
// the catalogue loaded (the hub threads and the statistics handlers exist by then, so that what
// it announces reaches them). A stop that comes while it loads (`stop` true) ends the load and
// the start-up; `stopped` tells of it.
ComponentList::Component catalogue_load(DistServerApp& app, HubReporting& hub, StatHub& stats,
                                        std::vector<uint32_t> check_points,
                                        std::function<bool()> stop, ComponentList::Step stopped);
// The file mover, given the notification pipe and its journal as it starts: before the admin
// port opens, so that a name a journaled move will take is not given out again.
void add_file_mover(ComponentList& list, DistServerApp& app, ComponentList::Place place);
// The file list updater, given the catalogue's settings as it starts.
void add_file_list_updater(ComponentList& list, DistServerApp& app, ComponentList::Place place);

}  // namespace tarn
