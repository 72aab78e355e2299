#pragma once
// Reload of the settings that may change while the server serves (SIGHUP, `systemctl reload`):
// the admin allow-list and the cleaning settings of the main file, the publishing files (the
// root file and every per-directory and per-file settings file, with the per-peer caps), and the
// logging configuration. The files are checked first: a file with an error changes nothing
// (ERROR with its file and line). Every change is logged; a changed key that is read only at
// start-up is logged as waiting for the next start. Connections are not touched.
//
// A timer of the main thread: the control handler only asks (from the dispatcher thread), and
// the reload runs on the main thread, which owns what it changes.
#include <cstdint>
#include <functional>
#include <string>

#include "common/ConfigReader.h"
#include "distserver/event/IEventCallback.h"

namespace tarn {

class AdminServerEvent;
class DistServerApp;

class SettingsReload : public DefaultEventCallBack {
public:
    static constexpr int32_t kIntervalMs = 1000;

    // `admin` takes a changed allow-list. `requested` is asked at every tick and is true once
    // for every reload asked for.
    SettingsReload(DistServerApp& app, AdminServerEvent& admin, std::string logging_properties,
                   std::function<bool()> requested);

    void handle_timeout(int fd, event_info* info) override;
    // Reads and applies the files now; false when one has an error and nothing changed.
    bool reload();

private:
    void apply_main_file(const ConfigReader& fresh);

    DistServerApp& m_app;
    AdminServerEvent& m_admin;
    const std::string m_logging_properties;
    std::function<bool()> m_requested;
    // What the running server uses of the main file's reloadable keys.
    std::string m_admin_allow;
    bool m_clean_enabled = false;
    int32_t m_clean_threshold_mb = 0;
    int32_t m_clean_min_age_hours = 0;
};

}  // namespace tarn
