#pragma once
// What the monitor port's sessions need from the application: the scan progress record they
// report, and the way to hand a scan request to the file list updater.
#include <functional>
#include <string>

namespace tarn {

class scanstat;

struct MonitorContext {
    // The record GET_SCAN_RATE answers with; SCAN_DIR marks a scan as requested in it.
    scanstat& progress;
    // Hands the directory list text of a SCAN_DIR (entries separated by ';', empty for the
    // directories already configured) to the file list updater and wakes it for a pass at once:
    // 1. 0 when no updater runs that could take the request, -1 when the list names a
    // directory outside the configured seed and collect directories (logged there as an
    // error); no scan follows either.
    std::function<int(const std::string& dirs)> request_scan;
};

}  // namespace tarn
