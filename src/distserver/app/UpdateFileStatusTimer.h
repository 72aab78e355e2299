#pragma once
// The file status timer: closes the seed files nobody downloads any more, moves the upload
// windows of busy ones (both through the catalogue's check_idle_files) and rewrites the
// catalogue snapshot, a plain listing for operators.
#include <cstdint>
#include <string>

#include "distserver/event/IEventCallback.h"

namespace tarn {

class ConfigReader;
class SeedFileList;

class UpdateFileStatusTimer : public DefaultEventCallBack {
public:
    struct Settings {
        int32_t interval_seconds = 180;  // distserver.file.status.update.interval.seconds
        std::string snapshot_file = "../stat/snapshot_seedfiles";  // empty: no snapshot

        static Settings from_config(const ConfigReader& config);
        int32_t interval_ms() const;
    };

    UpdateFileStatusTimer(const Settings& settings, SeedFileList& catalogue)
        : m_settings(settings), m_catalogue(catalogue) {}

    void handle_timeout(int fd, event_info* info) override;

    // Replaces the snapshot with one line per seed file; false (logged) when it could not be
    // written, the previous snapshot then stays as it was.
    bool write_snapshot();
    const Settings& settings() const { return m_settings; }

private:
    const Settings m_settings;
    SeedFileList& m_catalogue;
};

}  // namespace tarn
