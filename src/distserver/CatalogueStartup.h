#pragma once
// Loading the catalogue when distnode starts.
#include <memory>

#include "distserver/CatalogueSettings.h"

namespace tarn {

class DistServerApp;

// The catalogue's settings from the application: its configuration, the process-wide dynamic
// configuration, its external addresses, its clock and its upload port.
std::shared_ptr<CatalogueSettings> make_catalogue_settings(DistServerApp& app);

// Loads the seed file list sheet and the seed directories (or the seedfiles list) into the
// process-wide catalogue and its candidates, and records the number of seed files in the
// application. A catalogue that loads nothing does not stop the start-up; the result only tells
// whether any load reported success.
bool load_catalogue_at_startup(DistServerApp& app);

}  // namespace tarn
