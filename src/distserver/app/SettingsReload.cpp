/*
 * Runs settings reloads on the main thread when asked. A one-second one-shot timer polls the
 * request callback and re-arms itself on every tick. reload() checks the main file, reads it
 * afresh, and applies its reloadable keys; it then reloads the dynamic configuration and the
 * logging properties, logging each change. The constructor records the running values of the
 * reloadable keys, so apply_main_file acts only on keys that differ and warns once for every other
 * key that was added, removed or changed.
 */
#include "distserver/app/SettingsReload.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "common/DynamicConfiguration.h"
#include "common/Logging.h"
#include "distserver/admin/AdminServerEvent.h"
#include "distserver/app/ConfigurationCheck.h"
#include "distserver/app/DistServerApp.h"
#include "distserver/catalogue/FileListUpdater.h"
#include "distserver/event/IOEventServer.h"

TARN_CLASS_LOGGER(SettingsReload)

namespace tarn {

namespace {

constexpr const char* kAdminAllow = "distserver.admin.allow";
constexpr const char* kCleanEnabled = "distserver.clean.files.enabled";
constexpr const char* kCleanThreshold = "distserver.clean.files.size.threshold.mb";
constexpr const char* kCleanMinAge = "distserver.clean.files.ttl.min.hours";

// Only these four keys are applied while running; every other key waits for the next start.
bool reloadable(const std::string& key) {
    for (const char* k : {kAdminAllow, kCleanEnabled, kCleanThreshold, kCleanMinAge}) {
        if (compare_nocase(key, k) == 0)
            return true;
    }
    return false;
}

}  // namespace

SettingsReload::SettingsReload(DistServerApp& app, AdminServerEvent& admin,
                               std::string logging_properties, std::function<bool()> requested)
    : m_app(app),
      m_admin(admin),
      m_logging_properties(std::move(logging_properties)),
      m_requested(std::move(requested)) {
    // These use the same defaults as apply_main_file (empty, off, 204800 MiB, 12 hours), so a key
    // missing both at start and at reload is not seen as changed.
    const ConfigReader& c = app.config();
    m_admin_allow = c.get_string(kAdminAllow, "");
    m_clean_enabled = c.get_int(kCleanEnabled, 0) == 1;
    m_clean_threshold_mb = c.get_int(kCleanThreshold, 204800);
    m_clean_min_age_hours = c.get_int(kCleanMinAge, 12);
}

void SettingsReload::handle_timeout(int, event_info*) {
    // A failed reload does not stop the re-arm. If the re-arm fails, later reload requests go
    // unnoticed.
    if (m_requested && m_requested())
        reload();
    event_info next;
    next.timeout = kIntervalMs;
    next.callback = this;
    if (get_event_server() == nullptr || !get_event_server()->add_timer(&next))
        LOG4CPLUS_ERROR(logger(), "failed to re-arm the settings reload timer");
}

bool SettingsReload::reload() {
    const std::string& main_file = m_app.get_config_file_name();
    LOG4CPLUS_INFO(logger(), "reloading the settings from " << main_file);
    std::vector<ConfigProblem> warnings;
    // The warnings are logged even when there is a problem, and a problem stops the reload before
    // anything changes.
    const std::optional<ConfigProblem> problem = check_configuration(main_file, &warnings);
    for (const ConfigProblem& warning : warnings)
        LOG4CPLUS_WARN(logger(), warning.text());
    if (problem) {
        LOG4CPLUS_ERROR(logger(), problem->text() << "; the running settings are kept");
        return false;
    }
    // The file is read a second time for applying; if that read fails, nothing has changed yet.
    ConfigReader fresh;
    if (!fresh.load(main_file)) {
        LOG4CPLUS_ERROR(logger(), main_file << ": cannot be read; the running settings are kept");
        return false;
    }
    // The main file comes first, then the dynamic configuration, then logging. An unreadable
    // logging file only warns, and reload still returns true.
    apply_main_file(fresh);
    for (const std::string& change : m_app.dyna_conf().reload_all())
        LOG4CPLUS_INFO(logger(), "changed " << change);
    bool used = false;
    for (const std::string& change : reload_logging(m_logging_properties, used))
        LOG4CPLUS_INFO(logger(), "log level of " << change);
    if (!used)
        LOG4CPLUS_WARN(logger(),
                       "cannot read " << m_logging_properties << "; the logging is left as it was");
    LOG4CPLUS_INFO(logger(), "settings reloaded");
    return true;
}

void SettingsReload::apply_main_file(const ConfigReader& fresh) {
    const std::string& file = m_app.get_config_file_name();
    const std::string allow = fresh.get_string(kAdminAllow, "");
    // The text is compared raw, so a reformatted list with the same entries still counts as a
    // change and is parsed anew.
    if (allow != m_admin_allow) {
        LOG4CPLUS_INFO(logger(), "changed " << file << ": " << kAdminAllow << ": '" << m_admin_allow
                                            << "' -> '" << allow << "'");
        m_admin.set_allowed(AdminAllowList::parse(allow));
        m_admin_allow = allow;
    }
    // Only the value 1 enables cleaning; any other value, 2 for instance, counts as off.
    const bool clean_enabled = fresh.get_int(kCleanEnabled, 0) == 1;
    const int32_t threshold_mb = fresh.get_int(kCleanThreshold, 204800);
    const int32_t min_age_hours = fresh.get_int(kCleanMinAge, 12);
    if (clean_enabled != m_clean_enabled || threshold_mb != m_clean_threshold_mb ||
        min_age_hours != m_clean_min_age_hours) {
        LOG4CPLUS_INFO(logger(), "changed " << file << ": cleaning "
                                            << (clean_enabled ? "on" : "off") << ", threshold "
                                            << threshold_mb << " MiB, files older "
                                            << "than " << min_age_hours << " hours");
        // As the start reads them (FileListUpdaterSettings::from_config).
        const FileListUpdaterSettings defaults;
        // When cleaning is on, MiB become bytes and hours become seconds: 204800 MiB gives
        // 214748364800 bytes, and 12 hours gives 43200 s. A negative threshold becomes 0. When
        // cleaning is off, the FileListUpdaterSettings defaults are passed instead of the
        // configured figures.
        m_app.file_list_updater().set_cleaning(
            clean_enabled,
            clean_enabled ? static_cast<uint64_t>(std::max(threshold_mb, 0)) * 1048576ULL
                          : defaults.clean_threshold_bytes,
            clean_enabled ? int64_t{min_age_hours} * 3600 : defaults.clean_min_age_seconds);
        // The recorded values change only after set_cleaning, so the next reload compares against
        // what was applied.
        m_clean_enabled = clean_enabled;
        m_clean_threshold_mb = threshold_mb;
        m_clean_min_age_hours = min_age_hours;
    }
    // Every other key is read once, at the start.
    std::set<std::string> reported;
    // The comparison is against the configuration the application holds, which reload never
    // replaces, so a waiting key is warned about again at every later reload while it differs.
    const ConfigReader& running = m_app.config();
    const auto waits = [&](const std::string& key) {
        // `reported` makes each key warn at most once per reload.
        if (reloadable(key) || !reported.insert(key).second)
            return;
        LOG4CPLUS_WARN(logger(),
                       file << ": " << key << " changed; it takes effect at the next start");
    };
    // The first loop finds keys added or given a new value, the second keys removed from the file.
    // Values compare as strings, so "12" and "012" count as different.
    for (const auto& [key, value] : fresh.entries()) {
        if (!running.has(key.c_str()) || running.get_string(key.c_str()) != value)
            waits(key);
    }
    for (const auto& entry : running.entries()) {
        if (!fresh.has(entry.first.c_str()))
            waits(entry.first);
    }
}

}  // namespace tarn
