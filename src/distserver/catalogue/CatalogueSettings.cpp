/*
 * Reads the catalogue's settings from the main configuration, each key falling back to its default
 * when absent. It also answers the questions the catalogue asks of them: the time from the
 * installed clock, the collect directory, whether a directory lies inside a configured one, and
 * the dynamic configuration (an empty one when none is set). The two time readers dereference
 * `clock` unguarded, so a clock must be installed before either is called; `checked()` enforces
 * this for code that receives the settings.
 */
#include "distserver/catalogue/CatalogueSettings.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "common/AppClock.h"
#include "common/ConfigReader.h"
#include "common/DynamicConfiguration.h"
#include "common/Text.h"

namespace tarn {

// Dereferences `clock` without a check, so the settings must already carry a clock, as `checked()`
// guarantees.
int64_t CatalogueSettings::steady_now() const {
    return clock->steady_seconds();
}

// Has the same precondition as `steady_now`: `clock` must be set. The clock's wall time is
// narrowed or widened to `int64_t` seconds.
int64_t CatalogueSettings::wall_now() const {
    return static_cast<int64_t>(clock->wall_now());
}

const DynamicConfiguration& CatalogueSettings::dynamic_conf() const {
    if (dyna_conf != nullptr)
        return *dyna_conf;
    // This function-local static is built once, on first use, and shared by every settings object
    // without a `dyna_conf`. The returned reference therefore stays valid for the rest of the
    // program.
    static const DynamicConfiguration empty{std::string()};
    return empty;
}

namespace {

// Returns the first entry that is not blank, trimmed. For example, " ; /a ;/b" gives "/a". The
// result is empty when the list is empty or every entry is blank.
std::string first_list_entry(const std::string& list) {
    for (const std::string& entry : split(list, ";")) {
        if (!trim(entry).empty())
            return trim(entry);
    }
    return std::string();
}

// The directory as the file system resolves it, ending in '/'; empty when it cannot be.
std::string resolved_dir(const std::string& dir) {
    // `realpath` fails for a path that does not exist or cannot be resolved. That failure yields
    // the empty string, which callers take as "no such directory".
    char resolved[PATH_MAX];
    return ::realpath(dir.c_str(), resolved) == nullptr ? std::string() : normalize_dir(resolved);
}

}  // namespace

// Both the asked directory and every configured entry are resolved anew on each call, so a link
// changed since start-up is judged as it stands now. Entries that are blank or cannot be resolved
// are skipped.
bool CatalogueSettings::is_configured_dir(const std::string& dir) const {
    const std::string wanted = resolved_dir(dir);
    if (wanted.empty())
        return false;
    for (const std::string& list : {seedfile_dir_list, collect_dir_list}) {
        for (const std::string& entry : split(list, ";")) {
            const std::string root =
                trim(entry).empty() ? std::string() : resolved_dir(trim(entry));
            // Both sides end in '/', so the prefix test respects directory boundaries. For
            // example, "/data/seeds2/" does not match the root "/data/seeds/", because the twelfth
            // characters differ ('2' against '/').
            if (!root.empty() && wanted.compare(0, root.size(), root) == 0)
                return true;
        }
    }
    return false;
}

// Falls back to the seed list only when the collect list has no non-blank entry. For example, a
// collect list " ;" with a seed list "/a;/b" gives "/a/".
std::string CatalogueSettings::collect_dir() const {
    const std::string collect = first_list_entry(collect_dir_list);
    return normalize_dir(collect.empty() ? first_list_entry(seedfile_dir_list) : collect);
}

// Flag keys are read two ways: some are true only for exactly 1, others for any non-zero value. A
// value of 2 therefore turns `speedup_mode_enabled` off but `load_from_file` on.
CatalogueSettings CatalogueSettings::from_config(const ConfigReader& config) {
    CatalogueSettings s;
    s.main_conf = config;
    // Only this path is normalized here. The repeat, timeout and other directories are kept
    // exactly as configured.
    s.system_file_path = normalize_dir(config.get_string("system.file.path", "../sysfile/"));
    s.repeat_file_dir = config.get_string("distserver.repeat.file.dir", "/data/repeat_file/");
    s.timeout_file_dir = config.get_string("distserver.timeout.file.dir", "");
    s.vodurl_host = config.get_string("distserver.vodurl.host", "");
    s.upload_server_port = config.get_int("distserver.upload.server.port", 8000);
    s.url_speed_threshold_kb = config.get_int("distserver.default.url.speed.threshold.kb", 150);
    s.max_alloc_times_since_sort =
        config.get_int("distserver.upload.policy.max.alloc.times.since.sort", 5);
    s.speedup_mode_enabled =
        config.get_int("distserver.upload.policy.speedup.mode.enabled", 1) == 1;
    s.bigfile_partly_upload =
        config.get_int("distserver.enable.bigfile.partly.upload.onetime", 0) == 1;
    s.total_speed_max_kb = config.get_int("distserver.upload.policy.total.speed.max.kb", 602400);
    s.max_connections = config.get_int("distserver.upload.policy.max.connections", 4000);
    s.seedfile_list_sheet =
        config.get_string("distserver.seedfile.list.index.conf.file", "../conf/seedfilelist");
    s.seedfile_dir_list = config.get_string("distserver.seedfile.dir.list", "");
    s.exclude_dir_list = config.get_string("distserver.seedfile.exclude.dir.list", "");
    s.dir_load_recursive = config.get_int("distserver.seedfile.dir.load.recursive", 1) == 1;
    s.checkmd5_enabled = config.get_int("distserver.seedfile.dir.load.checkmd5.enabled", 0) == 1;
    s.max_reload_times = config.get_int("distserver.seedfile.max.reload.times", 5);
    s.index_threads = config.get_int("distserver.index.threads", 0);
    s.load_from_file = config.get_int("distserver.loadseedfile.fromfile", 0) != 0;
    s.only_media_file = config.get_int("distserver.load.only.media.file", 1) != 0;
    s.server_id_key = config.get_string("distserver.server.id.key", "");
    s.collect_dir_list = config.get_string("distserver.seedfile.collect.pub.dir.list", "");
    // Only the exact strings "off" and "on" change the setting. Any other value, the empty default
    // included, leaves `kIfNotOwner`.
    const std::string links = config.get_string("distserver.seedfile.disable.symlinks", "");
    if (links == "off")
        s.disable_symlinks = Symlinks::kOff;
    else if (links == "on")
        s.disable_symlinks = Symlinks::kOn;
    return s;
}

// Takes the pointer by value and returns it unchanged, so callers can write `m =
// checked(std::move(p))`.
std::shared_ptr<const CatalogueSettings> CatalogueSettings::checked(
    std::shared_ptr<const CatalogueSettings> settings) {
    if (!settings)
        throw std::invalid_argument("catalogue settings missing");
    if (settings->clock == nullptr)
        throw std::invalid_argument("catalogue settings without a clock");
    return settings;
}

// For example, "a\b" becomes "a/b/". An empty string stays empty, so an unset directory is never
// turned into "/".
std::string normalize_dir(std::string dir) {
    std::replace(dir.begin(), dir.end(), '\\', '/');
    if (!dir.empty() && dir.back() != '/')
        dir.push_back('/');
    return dir;
}

}  // namespace tarn
