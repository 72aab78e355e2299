#pragma once
// The read-only status page of the metrics port: one self-contained HTML page (no outside
// assets, so it works on a host without internet access and leaks nothing) that fetches
// "/status.json" every few seconds and draws the figures: throughput and peers over the last
// hour, files by state, the scan's progress and whether the central servers answer. The JSON
// carries the same figures as "/metrics", computed from the same sources.
#include <cstdint>
#include <deque>
#include <string>

#include "distserver/app/StatusHistory.h"
#include "distserver/app/UploadMetrics.h"

namespace tarn {

// The counters the history keeps, as they stand now. Main thread only.
StatusSample status_sample(const UploadMetricsSources& sources, uint64_t now_ms);

// The body of "/status.json": the figures now and the history, each sample with its age in
// seconds; the figures now close the history as its newest sample.
std::string render_status_json(const UploadMetricsSources& sources,
                               const std::deque<StatusSample>& history, uint64_t now_ms);

// The body of "/".
const std::string& status_page_html();

}  // namespace tarn
