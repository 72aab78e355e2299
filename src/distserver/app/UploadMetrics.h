#pragma once
// The figures of the status files in the Prometheus text exposition format (version 0.0.4):
// upload totals and speeds, sessions, the speed level and, for every seed file that has
// uploaded anything or has sessions now, its uploads, sessions and online peers; beside them
// the scan's progress, the files taken out of service, the seed directories' file systems and
// the connections to the central servers.
#include <cstdint>
#include <string>
#include <vector>

#include "common/scanstat.h"
#include "distserver/hub/HubSocket.h"

namespace tarn {

class DumpP2PStatHandler;
class SeedFileList;
class UploadStatRecord;

struct UploadMetricsSources {
    const UploadStatRecord& record;
    // Keeps what the dumps took out of the interval counters.
    const DumpP2PStatHandler& dump;
    SeedFileList& catalogue;
    int speed_level = 0;
    ScanStatRecord scan;
    // Seed directories whose file system space is reported; one that cannot be read is left out.
    std::vector<std::string> seed_dirs;
    HubConnectCounts hub_connects;
};

// The catalogue's files by state, as the status page and the metrics both report them: a file
// out of service counts there whatever else it is, a part file in service counts as part.
struct CatalogueStates {
    uint64_t in_service = 0;
    uint64_t part = 0;
    uint64_t out_of_service = 0;
    // Files with at least one peer session open now.
    uint64_t serving = 0;
};

// Main thread only, as the catalogue is read as it is.
CatalogueStates catalogue_states(SeedFileList& catalogue);

// Main thread only: reads the record and the catalogue as they are.
std::string render_upload_metrics(const UploadMetricsSources& sources, uint64_t now_ms);

// A label value with '\\', '"' and line feeds escaped as the format requires.
std::string metrics_label_value(const std::string& text);

}  // namespace tarn
