#pragma once
// What the seed file catalogue needs from the rest of the server: its configuration values, the
// application clock and the few services it calls out to. The server builds one from its main
// configuration at start-up and installs its clock; tests build their own around a clock they
// move.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/ConfigReader.h"

namespace tarn {

class AppClock;
class DynamicConfiguration;
class SeedFileInfo;

struct CatalogueSettings {
    // Asks the movie registry for a film's movie id: (server key, VOD path, film URL, CID hex,
    // low 32 bits of the size, VOD length, out id) -> negative on failure.
    using MovieIdRequest =
        std::function<int(const std::string&, const std::string&, const std::string&,
                          const std::string&, uint32_t, uint32_t, int32_t&)>;

    std::string system_file_path = "../sysfile/";  // index, .xcid and .vodmd5 files
    std::string repeat_file_dir = "/data/repeat_file/";
    std::string timeout_file_dir;  // files outside their service time; empty: not moved
    std::string vodurl_host;       // empty: the first external address
    int32_t upload_server_port = 8000;
    int32_t url_speed_threshold_kb = 150;
    int32_t max_alloc_times_since_sort = 5;
    bool speedup_mode_enabled = true;
    bool bigfile_partly_upload = false;
    int32_t total_speed_max_kb = 602400;
    int32_t max_connections = 4000;

    // Loading.
    std::string seedfile_list_sheet = "../conf/seedfilelist";
    std::string seedfile_dir_list;  // ';'-separated
    std::string exclude_dir_list;   // ';'-separated
    bool dir_load_recursive = true;
    bool checkmd5_enabled = false;
    int32_t max_reload_times = 5;
    int32_t index_threads = 0;     // threads hashing new files side by side; 0: one per core
    bool load_from_file = false;   // start-up reads ../dat/seedfiles.dat instead of scanning
    bool only_media_file = true;   // only .rmvb, .wmv and .rm files are seed files
    std::string server_id_key;     // identity towards the movie registry; empty: no movie ids
    std::string collect_dir_list;  // ';'-separated; the first entry is the collect directory
    // Which links in the seed directories the scan follows: all (kOff), none (kOn), or those
    // owned by the owner of what they lead to (kIfNotOwner).
    enum class Symlinks { kOff, kOn, kIfNotOwner };
    Symlinks disable_symlinks = Symlinks::kIfNotOwner;

    // The main configuration, for the publishing URL builder.
    ConfigReader main_conf;
    // Per-file publishing settings; records register their directory here. Not owned; may be
    // null (nothing is registered and every lookup takes its default).
    DynamicConfiguration* dyna_conf = nullptr;
    // First external IPv4 address of the server, network byte order; 0 when none is known.
    std::function<uint32_t()> external_ip;
    // The application clock; not owned. Records, loaders and catalogues given these settings
    // read the time from it, so it must be installed before they are made (see checked()).
    const AppClock* clock = nullptr;
    // The movie registry, for every loader made with these settings; unset: films keep no
    // movie id.
    MovieIdRequest movie_id_request;
    // Hands (CID, GCID, size) of a record to the statistics hub's peer-count query.
    std::function<void(const SeedFileInfo&)> peer_count_query;
    // Announcements to the hub reporting, all made on the main thread: a file that a re-scan
    // added to the published list, one it removed from it, and a complete file published through
    // update_seedfile.
    std::function<void(const SeedFileInfo&)> announce_new_file;
    std::function<void(const SeedFileInfo&)> announce_removed_file;
    std::function<void(const SeedFileInfo&)> announce_published_file;

    // The application clock in whole seconds: steady for intervals and ages, wall (since 1970)
    // for publishing dates and file dates.
    int64_t steady_now() const;
    int64_t wall_now() const;
    uint32_t first_external_ip() const { return external_ip ? external_ip() : 0; }
    // Where the admin port collects complete files: the first entry of the collect list, else
    // the first seed directory, ending in '/'; empty when both are empty.
    std::string collect_dir() const;
    // True when `dir` is one of the configured seed or collect directories or lies inside one,
    // both taken as the file system resolves them (links, "..") now: a scan request may only
    // name these. False for a directory that does not exist.
    bool is_configured_dir(const std::string& dir) const;
    // dyna_conf, or an empty configuration that gives every default.
    const DynamicConfiguration& dynamic_conf() const;

    // Reads every key above from the main configuration; the clock and the hooks stay unset.
    static CatalogueSettings from_config(const ConfigReader& config);
    // The settings unchanged when they exist and have a clock. Anything else is a mistake in the
    // code that made them, reported at once (std::invalid_argument) rather than as a crash at
    // the first reading of the time.
    static std::shared_ptr<const CatalogueSettings> checked(
        std::shared_ptr<const CatalogueSettings> settings);
};

// Appends '/' unless the directory is empty or already ends in one; '\' is taken as '/'.
std::string normalize_dir(std::string dir);

}  // namespace tarn
