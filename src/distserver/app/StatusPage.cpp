/*
 * Builds the status page's JSON by hand and serves the static page whose script polls it.
 * status_sample reads the same sources with the same sums as the metrics renderer.
 * render_status_json takes one such sample for now, uses it for the current figures and appends it
 * after the stored history, so the page's newest point and its totals agree.
 */
#include "distserver/app/StatusPage.h"

#include "distserver/app/DumpP2PStatHandler.h"
#include "distserver/catalogue/SeedFileList.h"
#include "distserver/upload/UploadStatRecord.h"
#include "monitorcommand/ScanProgressFormatter.h"

namespace tarn {

namespace {

// Same slot count as the metrics renderer, so the speed shown matches the speed gauge.
constexpr uint32_t kSpeedSlots = 5;

// Clamps negative counters to 0; the int64 parameter also takes the int32 fields.
uint64_t non_negative(int64_t v) {
    return v > 0 ? static_cast<uint64_t>(v) : 0;
}

// Appends "name":value and a comma unless it is the last of its object.
void field(std::string& out, const char* name, uint64_t value, bool last = false) {
    out += '"';
    out += name;
    out += "\":";
    out += std::to_string(value);
    if (!last)
        out += ',';
}

// age_seconds is whole seconds before now_ms, rounded down, and 0 for a sample stamped at or after
// now_ms; at_ms 10000 with now_ms 100500 gives 90.
void sample_json(std::string& out, const StatusSample& s, uint64_t now_ms) {
    out += '{';
    field(out, "age_seconds", now_ms > s.at_ms ? (now_ms - s.at_ms) / 1000 : 0);
    field(out, "upload_bytes", s.upload_bytes);
    field(out, "sessions", s.sessions);
    field(out, "hub_connects_ok", s.hub_connects_ok);
    field(out, "hub_connects_failed", s.hub_connects_failed, true);
    out += '}';
}

}  // namespace

// upload_bytes adds dumped totals and live counters for both protocols, the same four terms as the
// two all-files distnode_upload_bytes_total series together; only the all-files group is sampled.
StatusSample status_sample(const UploadMetricsSources& s, uint64_t now_ms) {
    const DumpP2PStatHandler::Totals& t = s.dump.all_totals();
    const UploadStatGroup& g = s.record.m_all;
    StatusSample sample;
    sample.at_ms = now_ms;
    sample.upload_bytes =
        t.p2p40_uploaded + g.m_p2p40_uploaded + t.p2p50_uploaded + g.m_p2p50_uploaded;
    // A negative live session count shows as 0 open.
    sample.sessions = non_negative(g.m_cur_sessions);
    sample.hub_connects_ok = s.hub_connects.succeeded;
    sample.hub_connects_failed = s.hub_connects.failed;
    return sample;
}

std::string render_status_json(const UploadMetricsSources& s,
                               const std::deque<StatusSample>& history, uint64_t now_ms) {
    const StatusSample now = status_sample(s, now_ms);
    const UploadStatGroup& g = s.record.m_all;
    // total comes from size(), which also counts entries that catalogue_states skips as null, so
    // it can exceed the sum of the three states.
    const CatalogueStates files = catalogue_states(s.catalogue);

    // Keys and nesting are fixed and only numbers are written, so no string needs escaping.
    std::string out = "{\"upload\":{";
    field(out, "bytes_total", now.upload_bytes);
    // Same speed computation and 1024 scaling as the upload speed gauge of the metrics.
    field(out, "speed_bytes_per_second",
          static_cast<uint64_t>(g.m_upload_speed.get_avg_speed(kSpeedSlots, now_ms)) * 1024, true);
    out += "},\"sessions\":{";
    field(out, "open", now.sessions);
    // Uses the same dumped-plus-live sum as distnode_sessions_started_total.
    field(out, "started_total", s.dump.all_totals().new_sessions + non_negative(g.m_new_sessions));
    field(out, "speed_level", non_negative(s.speed_level), true);
    out += "},\"files\":{";
    field(out, "total", non_negative(s.catalogue.size()));
    field(out, "in_service", files.in_service);
    field(out, "part", files.part);
    field(out, "out_of_service", files.out_of_service);
    field(out, "serving", files.serving, true);
    out += "},\"scan\":{";
    // Every figure is an unsigned number, so running is 1 or 0 rather than a JSON boolean; the
    // page only tests it for truth.
    field(out, "running", s.scan.stat != 0 ? 1 : 0);
    // files is 0 while files are still being counted, which the page shows as "counting files".
    field(out, "files", non_negative(s.scan.scan_num));
    field(out, "files_done", non_negative(ScanProgressFormatter::files_done(s.scan)));
    field(out, "file_blocks_done", non_negative(s.scan.scan_block_index), true);
    out += "},\"hubs\":{";
    field(out, "connects_ok", now.hub_connects_ok);
    field(out, "connects_failed", now.hub_connects_failed, true);
    out += "},\"history\":{";
    field(out, "interval_seconds", StatusHistory::kIntervalMs / 1000);
    out += "\"samples\":[";
    // Each stored sample is followed by a comma because the current sample always comes after it.
    // The array therefore never ends in a comma and always holds at least one sample, which the
    // page's reads of the first and last sample need.
    for (const StatusSample& h : history) {
        sample_json(out, h, now_ms);
        out += ',';
    }
    sample_json(out, now, now_ms);
    // Closes the samples array, the history object and the root object.
    out += "]}}\n";
    return out;
}

// Built once on first call and returned by reference. In the page, a chart draws its line only
// from two points up, so the throughput line needs three samples, and the scan bar stays at 0 %
// unless a scan runs with a known file count.
const std::string& status_page_html() {
    // The script fetches /status.json without caching, at load and every 5000 ms; a failed or
    // non-OK fetch turns the header red and keeps the last figures. Charts put age 0 at the right
    // edge and 3600 s at the left, scaling y to the largest point (at least 1). Throughput points
    // are byte differences between neighbouring samples divided by their age gap, at least 1 s:
    // 6000000 bytes over 60 s plots 100000/s. Hub counts for the hour are newest minus oldest
    // sample, and zero, only ok, only failed or both pick the four states.
    static const std::string page = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>distnode status</title>
<style>
  body { font: 14px/1.4 system-ui, sans-serif; margin: 0; background: #f4f5f7; color: #1d2733; }
  header { background: #1d2733; color: #fff; padding: 10px 20px; display: flex;
           justify-content: space-between; align-items: baseline; }
  header h1 { font-size: 18px; margin: 0; }
  #state { font-size: 13px; }
  #state.down { color: #ff8a80; font-weight: bold; }
  main { display: grid; grid-template-columns: repeat(auto-fill, minmax(360px, 1fr)); gap: 14px;
         padding: 14px 20px; }
  section { background: #fff; border-radius: 6px; padding: 12px 16px;
            box-shadow: 0 1px 2px rgba(0,0,0,.12); }
  h2 { font-size: 13px; text-transform: uppercase; letter-spacing: .05em; color: #5b6875;
       margin: 0 0 8px; }
  .big { font-size: 26px; font-weight: 600; }
  table { border-collapse: collapse; width: 100%; }
  td { padding: 2px 0; } td.n { text-align: right; font-variant-numeric: tabular-nums; }
  svg { width: 100%; height: auto; background: #fafbfc; border: 1px solid #e3e6ea; }
  svg path { fill: none; stroke: #2f7bd8; stroke-width: 2; }
  svg text { font-size: 11px; fill: #5b6875; }
  .bar { height: 10px; background: #e3e6ea; border-radius: 5px; overflow: hidden; margin: 6px 0; }
  .bar div { height: 100%; width: 0; background: #39a861; }
  .ok { color: #2a8a4a; } .bad { color: #c62828; } .warn { color: #b26a00; }
</style>
</head>
<body>
<header><h1>distnode status</h1><span id="state">loading&hellip;</span></header>
<main>
<section>
  <h2>Throughput, last hour</h2>
  <div><span class="big" id="upload-speed">&ndash;</span> now</div>
  <svg id="chart-throughput" viewBox="0 0 600 120"></svg>
  <table><tr><td>Sent since start-up</td><td class="n" id="upload-bytes">&ndash;</td></tr>
  <tr><td>Speed level</td><td class="n" id="speed-level">&ndash;</td></tr></table>
</section>
<section>
  <h2>Peers, last hour</h2>
  <div><span class="big" id="sessions">&ndash;</span> sessions open</div>
  <svg id="chart-peers" viewBox="0 0 600 120"></svg>
  <table><tr><td>Sessions started since start-up</td>
  <td class="n" id="sessions-started">&ndash;</td></tr></table>
</section>
<section>
  <h2>Files</h2>
  <table>
  <tr><td>In service</td><td class="n" id="files-in-service">&ndash;</td></tr>
  <tr><td>Being delivered (part files)</td><td class="n" id="files-part">&ndash;</td></tr>
  <tr><td>Out of service</td><td class="n" id="files-out-of-service">&ndash;</td></tr>
  <tr><td><b>In the catalogue</b></td><td class="n"><b id="files-total">&ndash;</b></td></tr>
  <tr><td>Serving peers now</td><td class="n" id="files-serving">&ndash;</td></tr>
  </table>
</section>
<section>
  <h2>Scan of the seed directories</h2>
  <div id="scan-running">&ndash;</div>
  <div class="bar"><div id="scan-bar"></div></div>
  <table><tr><td>Files done</td><td class="n"><span id="scan-files-done">&ndash;</span> of
  <span id="scan-files">&ndash;</span></td></tr>
  <tr><td>Blocks done in the current file</td><td class="n" id="scan-blocks-done">&ndash;</td></tr>
  </table>
</section>
<section>
  <h2>Central servers</h2>
  <div class="big" id="hubs-state">&ndash;</div>
  <table><tr><td>Connections in the last hour</td>
  <td class="n"><span id="hubs-hour-ok">&ndash;</span> ok,
  <span id="hubs-hour-failed">&ndash;</span> failed</td></tr>
  <tr><td>Since start-up</td><td class="n"><span id="hubs-ok">&ndash;</span> ok,
  <span id="hubs-failed">&ndash;</span> failed</td></tr></table>
</section>
</main>
<script>
"use strict";
function bytes(n) {
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let i = 0;
  while (n >= 1024 && i < units.length - 1) { n /= 1024; ++i; }
  return (i ? n.toFixed(1) : String(n)) + " " + units[i];
}
// Each figure keeps its exact value in data-value beside the text a person reads.
function put(id, value, text) {
  const e = document.getElementById(id);
  e.dataset.value = String(value);
  e.textContent = text === undefined ? String(value) : text;
}
function chart(id, points, format) {
  const w = 600, h = 120, pad = 4;
  const max = Math.max(1, ...points.map(p => p.y));
  const x = age => pad + (w - 2 * pad) * (1 - Math.min(age, 3600) / 3600);
  const y = v => h - pad - (h - 2 * pad - 14) * v / max;
  const d = points.map((p, i) => (i ? "L" : "M") + x(p.age).toFixed(1) + "," + y(p.y).toFixed(1));
  const svg = document.getElementById(id);
  svg.innerHTML = (d.length > 1 ? '<path d="' + d.join(" ") + '"/>' : "") +
    '<text x="' + (w - pad) + '" y="12" text-anchor="end">max ' + format(max) + "</text>" +
    '<text x="' + pad + '" y="12">-60 min</text>';
}
function show(s) {
  const hist = s.history.samples;
  put("upload-speed", s.upload.speed_bytes_per_second, bytes(s.upload.speed_bytes_per_second) + "/s");
  put("upload-bytes", s.upload.bytes_total, bytes(s.upload.bytes_total));
  put("speed-level", s.sessions.speed_level);
  put("sessions", s.sessions.open);
  put("sessions-started", s.sessions.started_total);
  const rates = [];
  for (let i = 1; i < hist.length; ++i) {
    const span = Math.max(1, hist[i - 1].age_seconds - hist[i].age_seconds);
    rates.push({age: hist[i].age_seconds, y: (hist[i].upload_bytes - hist[i - 1].upload_bytes) / span});
  }
  chart("chart-throughput", rates, v => bytes(Math.round(v)) + "/s");
  chart("chart-peers", hist.map(p => ({age: p.age_seconds, y: p.sessions})), String);
  for (const k of ["total", "in_service", "part", "out_of_service", "serving"])
    put("files-" + k.replace(/_/g, "-"), s.files[k]);
  const scan = s.scan;
  put("scan-running", scan.running, scan.running ? (scan.files ? "scanning" : "counting files")
                                                 : "no scan running");
  put("scan-files", scan.files);
  put("scan-files-done", scan.files_done);
  put("scan-blocks-done", scan.file_blocks_done);
  document.getElementById("scan-bar").style.width =
    (scan.running && scan.files ? 100 * scan.files_done / scan.files : 0) + "%";
  const first = hist[0], last = hist[hist.length - 1];
  const ok = last.hub_connects_ok - first.hub_connects_ok;
  const failed = last.hub_connects_failed - first.hub_connects_failed;
  put("hubs-hour-ok", ok);
  put("hubs-hour-failed", failed);
  put("hubs-ok", s.hubs.connects_ok);
  put("hubs-failed", s.hubs.connects_failed);
  const state = document.getElementById("hubs-state");
  if (ok + failed === 0) { state.textContent = "no connection tried"; state.className = "big"; }
  else if (failed === 0) { state.textContent = "reachable"; state.className = "big ok"; }
  else if (ok === 0) { state.textContent = "unreachable"; state.className = "big bad"; }
  else { state.textContent = "partly reachable"; state.className = "big warn"; }
}
function refresh() {
  fetch("/status.json", {cache: "no-store"})
    .then(r => { if (!r.ok) throw new Error(r.status); return r.json(); })
    .then(s => {
      show(s);
      const e = document.getElementById("state");
      e.className = "";
      e.textContent = "updated " + new Date().toLocaleTimeString();
    })
    .catch(() => {
      const e = document.getElementById("state");
      e.className = "down";
      e.textContent = "the server does not answer";
    });
}
refresh();
setInterval(refresh, 5000);
</script>
</body>
</html>
)HTML";
    return page;
}

}  // namespace tarn
