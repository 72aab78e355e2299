/*
 * Renders the Prometheus text exposition of the upload counters: family() writes each metric's
 * HELP and TYPE lines, and sample() or sample_signed() writes its value lines. Counters since
 * start-up are the handler's dumped totals plus the live group's counters, for all files and for
 * part files. Per-file and per-directory samples are first collected in separate strings, so each
 * family's header comes right before all of its samples, as the format expects.
 */
#include "distserver/app/UploadMetrics.h"

#include <sys/statvfs.h>

#include "common/FileInfo.h"
#include "distserver/app/DumpP2PStatHandler.h"
#include "distserver/catalogue/SeedFileList.h"
#include "distserver/upload/UploadStatRecord.h"
#include "monitorcommand/ScanProgressFormatter.h"

namespace tarn {

namespace {

// Slot count handed to get_avg_speed; the speed help text presents this as the last five seconds.
constexpr uint32_t kSpeedSlots = 5;

void family(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// labels is the inner text of the braces, already escaped; an empty string writes the bare name.
void sample(std::string& out, const char* name, const std::string& labels, uint64_t value) {
    out += name;
    if (!labels.empty())
        out += "{" + labels + "}";
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

// Same as sample but for a signed value, so a negative one is written with its sign instead of
// going through an unsigned parameter.
void sample_signed(std::string& out, const char* name, const std::string& labels, int64_t value) {
    out += name;
    if (!labels.empty())
        out += "{" + labels + "}";
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

// Clamps negative counts to 0 before they go into an unsigned sample; -1 becomes 0 rather than a
// huge number.
uint64_t non_negative(int32_t v) {
    return v > 0 ? static_cast<uint64_t>(v) : 0;
}

// One group of the upload statistics; `prefix` is "distnode_" or "distnode_unfinished_".
void group_metrics(std::string& out, const std::string& prefix, const UploadStatGroup& g,
                   const DumpP2PStatHandler::Totals& t, uint64_t now_ms, const char* what) {
    // The p2p40 and p2p50 samples are two series of one family; for the all-files group their sum
    // equals status_sample's upload_bytes.
    const std::string bytes = prefix + "upload_bytes_total";
    family(out, bytes.c_str(), "counter",
           (std::string("File data sent to peers of ") + what +
            " since start-up, by peer protocol (p2p40: versions below 50).")
               .c_str());
    sample(out, bytes.c_str(), "protocol=\"p2p40\"", t.p2p40_uploaded + g.m_p2p40_uploaded);
    sample(out, bytes.c_str(), "protocol=\"p2p50\"", t.p2p50_uploaded + g.m_p2p50_uploaded);

    const std::string speed = prefix + "upload_speed_bytes_per_second";
    family(out, speed.c_str(), "gauge",
           (std::string("Upload speed of ") + what + " over the last five seconds.").c_str());
    sample(out, speed.c_str(), "",
           static_cast<uint64_t>(g.m_upload_speed.get_avg_speed(kSpeedSlots, now_ms)) * 1024);

    const std::string sessions = prefix + "sessions";
    family(out, sessions.c_str(), "gauge",
           (std::string("Peer sessions of ") + what + " open now.").c_str());
    sample(out, sessions.c_str(), "", non_negative(g.m_cur_sessions));

    const std::string peak = prefix + "sessions_peak";
    family(
        out, peak.c_str(), "gauge",
        (std::string("Most peer sessions of ") + what + " open at once since the last status dump.")
            .c_str());
    // The peak is the group's own value only, with no dumped total added, matching its
    // since-last-dump help text.
    sample(out, peak.c_str(), "", non_negative(g.m_max_sessions));

    const std::string started = prefix + "sessions_started_total";
    family(out, started.c_str(), "counter",
           (std::string("Peer sessions of ") + what + " started since start-up.").c_str());
    // For the all-files group this is the same sum the status page shows as started_total.
    sample(out, started.c_str(), "", t.new_sessions + non_negative(g.m_new_sessions));
}

void scan_metrics(std::string& out, const ScanStatRecord& scan) {
    family(out, "distnode_scan_running", "gauge",
           "1 while a scan of the seed directories is requested or under way.");
    // Any non-zero stat counts as running.
    sample(out, "distnode_scan_running", "", scan.stat != 0 ? 1 : 0);
    family(out, "distnode_scan_files", "gauge",
           "Files the running scan goes through (0 while they are being counted).");
    sample(out, "distnode_scan_files", "", non_negative(scan.scan_num));
    family(out, "distnode_scan_files_done", "gauge", "Files the running scan has finished.");
    sample(out, "distnode_scan_files_done", "",
           non_negative(ScanProgressFormatter::files_done(scan)));
    family(out, "distnode_scan_file_blocks_done", "gauge",
           "Blocks of the file being scanned whose identifiers are computed.");
    sample(out, "distnode_scan_file_blocks_done", "", non_negative(scan.scan_block_index));
}

// Directories that statvfs cannot read are skipped, yet both family headers are written even when
// no directory yields a sample. Example: f_bavail 1000 and f_frsize 4096 give 4096000 available
// bytes.
void seed_dir_metrics(std::string& out, const std::vector<std::string>& dirs) {
    std::string avail, size;
    for (const std::string& dir : dirs) {
        struct statvfs fs;
        if (::statvfs(dir.c_str(), &fs) != 0)
            continue;
        const std::string labels = "dir=\"" + metrics_label_value(dir) + "\"";
        sample(avail, "distnode_seed_dir_avail_bytes", labels,
               static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize);
        sample(size, "distnode_seed_dir_size_bytes", labels,
               static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize);
    }
    family(out, "distnode_seed_dir_avail_bytes", "gauge",
           "Space an unprivileged writer may still use on a seed directory's file system.");
    out += avail;
    family(out, "distnode_seed_dir_size_bytes", "gauge", "Size of a seed directory's file system.");
    out += size;
}

}  // namespace

// Each entry lands in exactly one of out_of_service, part and in_service, checked in that order,
// so a part file out of service counts as out of service. serving is counted on top for any entry
// with an open session.
CatalogueStates catalogue_states(SeedFileList& catalogue) {
    CatalogueStates states;
    const int n = catalogue.size();
    for (int i = 0; i < n; ++i) {
        const SeedFileInfo* f = catalogue.at(i);
        if (f == nullptr)
            continue;
        if (!f->m_in_service)
            ++states.out_of_service;
        else if (f->m_is_part_file)
            ++states.part;
        else
            ++states.in_service;
        if (f->m_stat.session_count() > 0)
            ++states.serving;
    }
    return states;
}

// Escapes backslash, double quote and newline as label values need, so a"b\c becomes a\"b\\c;
// other characters pass unchanged.
std::string metrics_label_value(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Reads the catalogue twice: once for the per-file series and once in catalogue_states.
std::string render_upload_metrics(const UploadMetricsSources& s, uint64_t now_ms) {
    std::string out;
    group_metrics(out, "distnode_", s.record.m_all, s.dump.all_totals(), now_ms, "all files");
    group_metrics(out, "distnode_unfinished_", s.record.m_unfinished, s.dump.unfinished_totals(),
                  now_ms, "part files");

    family(out, "distnode_slow_peers_cut_total", "counter",
           "Slow peers cut off to make room for faster ones since start-up.");
    // Cut peers use the same dumped-plus-live sum as the group counters.
    sample(out, "distnode_slow_peers_cut_total", "",
           s.dump.all_totals().cut_peers + non_negative(s.record.m_all.m_cut_num));
    family(out, "distnode_speed_level", "gauge",
           "Upload speed level: 0 below the total cap, up to 2 while above it.");
    sample_signed(out, "distnode_speed_level", "", s.speed_level);
    family(out, "distnode_seed_files", "gauge", "Seed files in the catalogue.");
    sample(out, "distnode_seed_files", "", non_negative(s.catalogue.size()));

    std::string uploads, sessions, peers;
    const int n = s.catalogue.size();
    for (int i = 0; i < n; ++i) {
        const SeedFileInfo* f = s.catalogue.at(i);
        if (f == nullptr)
            continue;
        const uint64_t total = f->m_stat.m_total_p2p40_uploaded + f->m_stat.m_total_p2p50_uploaded;
        const int32_t open = f->m_stat.session_count();
        // Files that never uploaded and have no open session are left out, so only files with
        // activity get series.
        if (total == 0 && open <= 0)
            continue;
        // Each file's series are labelled by its cid and the escaped base name of its path.
        const std::string labels = "cid=\"" + f->m_cid_hex + "\",file=\"" +
                                   metrics_label_value(base_name(f->m_path)) + "\"";
        sample(uploads, "distnode_file_upload_bytes_total", labels, total);
        sample(sessions, "distnode_file_sessions", labels, non_negative(open));
        // A negative peer count produces no distnode_file_peers sample for the file, while its
        // other two series still get one.
        if (f->m_peer_count >= 0)
            sample(peers, "distnode_file_peers", labels, non_negative(f->m_peer_count));
    }
    family(out, "distnode_file_upload_bytes_total", "counter",
           "File data of one seed file sent to peers, counted when each session ends.");
    out += uploads;
    family(out, "distnode_file_sessions", "gauge", "Peer sessions open now on one seed file.");
    out += sessions;
    family(out, "distnode_file_peers", "gauge",
           "Online peers holding the file, as the statistics hub last counted them.");
    out += peers;

    family(out, "distnode_seed_files_out_of_service", "gauge",
           "Seed files in the catalogue that cleaning took out of service.");
    // Computed through catalogue_states, so it matches the out_of_service figure of the status
    // page.
    sample(out, "distnode_seed_files_out_of_service", "",
           catalogue_states(s.catalogue).out_of_service);
    scan_metrics(out, s.scan);
    seed_dir_metrics(out, s.seed_dirs);
    family(out, "distnode_hub_connects_total", "counter",
           "Connections to the central servers tried since start-up, by result.");
    sample(out, "distnode_hub_connects_total", "result=\"ok\"", s.hub_connects.succeeded);
    sample(out, "distnode_hub_connects_total", "result=\"failed\"", s.hub_connects.failed);
    return out;
}

}  // namespace tarn
