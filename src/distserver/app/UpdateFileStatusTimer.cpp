/*
 * Each time-out re-arms the timer, lets the catalogue check its idle files and then writes the
 * snapshot. The snapshot has one formatted line per non-null catalogue entry and goes through
 * replace_status_file, which swaps in the new file whole.
 */
#include "distserver/app/UpdateFileStatusTimer.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "common/ConfigReader.h"
#include "common/LineField.h"
#include "common/Logging.h"
#include "distserver/app/StatusFile.h"
#include "distserver/app/TimerInterval.h"
#include "distserver/catalogue/SeedFileList.h"
#include "distserver/event/IOEventServer.h"

TARN_CLASS_LOGGER(UpdateFileStatusTimer)

namespace tarn {

UpdateFileStatusTimer::Settings UpdateFileStatusTimer::Settings::from_config(
    const ConfigReader& config) {
    Settings s;
    s.interval_seconds = config.get_int("distserver.file.status.update.interval.seconds", 180);
    // Zero or negative periods fall back to 180 s rather than being clamped to 1 ms by
    // timer_interval_ms.
    if (s.interval_seconds < 1) {
        LOG4CPLUS_WARN(logger(), "distserver.file.status.update.interval.seconds is invalid: "
                                     << s.interval_seconds << ", 180 is used.");
        s.interval_seconds = 180;
    }
    s.snapshot_file =
        config.get_string("distserver.seedfile.list.snapshot", "../stat/snapshot_seedfiles");
    return s;
}

int32_t UpdateFileStatusTimer::Settings::interval_ms() const {
    return timer_interval_ms(interval_seconds, 1000);
}

void UpdateFileStatusTimer::handle_timeout(int, event_info*) {
    LOG4CPLUS_INFO(logger(), "try to update seedfile-list status now.");
    rearm_timer(*this, m_settings.interval_ms());
    m_catalogue.check_idle_files();
    if (!m_settings.snapshot_file.empty())
        write_snapshot();
}

bool UpdateFileStatusTimer::write_snapshot() {
    std::string text;
    const int n = m_catalogue.size();
    for (int i = 0; i < n; ++i) {
        // Null entries are skipped, so the snapshot can have fewer lines than size().
        const SeedFileInfo* r = m_catalogue.at(i);
        if (r == nullptr)
            continue;
        char line[1024];
        const int len = std::snprintf(line, sizeof line, "%s, %" PRIu64 ", %s, [%" PRIu64 "-%d]\n",
                                      r->m_cid_hex.c_str(), r->m_file_size,
                                      escape_line_field(r->m_path).c_str(), r->m_window_start,
                                      static_cast<int>(r->m_window_length));
        // snprintf returns the length the whole line would need, so 1024 or more means the buffer
        // holds only the first 1023 characters. Example: len 1500 puts a newline at index 1022 and
        // appends 1023 bytes.
        if (len <= 0)
            continue;
        // A path too long for the line is cut, but the line still ends.
        if (static_cast<size_t>(len) >= sizeof line)
            line[sizeof line - 2] = '\n';
        text.append(line, std::min(static_cast<size_t>(len), sizeof line - 1));
    }
    // The whole listing replaces the file; an empty catalogue leaves an empty snapshot.
    const StatusFileResult r = replace_status_file(m_settings.snapshot_file, text);
    // The two stages get separate log messages; only the write stage reports the errno.
    if (r.stage == StatusFileResult::kOpenFailed) {
        LOG4CPLUS_WARN(logger(), "can not open seedfile list snapshot file '"
                                     << m_settings.snapshot_file << "' in write mode!");
        return false;
    }
    if (r.stage == StatusFileResult::kWriteFailed) {
        LOG4CPLUS_WARN(logger(), "write() returns -1 when try to write "
                                     << text.size() << " bytes, errno=" << r.error);
        return false;
    }
    return true;
}

}  // namespace tarn
