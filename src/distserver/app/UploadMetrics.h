#pragma once
// The figures of the status files in the Prometheus text exposition format (version 0.0.4):
// upload totals and speeds, sessions, the speed level and, for every seed file that has
// uploaded anything or has sessions now, its uploads, sessions and online peers.
#include <cstdint>
#include <string>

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
};

// Main thread only: reads the record and the catalogue as they are.
std::string render_upload_metrics(const UploadMetricsSources& sources, uint64_t now_ms);

// A label value with '\\', '"' and line feeds escaped as the format requires.
std::string metrics_label_value(const std::string& text);

}  // namespace tarn
