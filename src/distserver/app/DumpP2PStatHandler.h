#pragma once
// The statistics dump timer: every interval it appends the upload statistics of the interval to
// the day's status files, hands the server's traffic to the statistics sender, writes the
// send-file pool's state and checks that the CID down-times handler still runs. The interval
// counters of the upload statistics are reset only after they were written, so a failed dump
// carries its counts into the next one.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "distserver/event/IEventCallback.h"

namespace tarn {

class AppClock;
class ConfigReader;
class SeedFileInfo;
class SeedFileList;
class SpeedLevel;
class StatCommand;
class UploadStatRecord;
struct UploadStatGroup;

class DumpP2PStatHandler : public DefaultEventCallBack {
public:
    struct Settings {
        int32_t interval_seconds = 30;                      // values below 1: 30
        std::string p2pstat_file = "../stat/upload_stat_";  // empty: not written
        std::string unfinished_file;                        // empty: not written
        bool session_stat_enabled = false;
        std::string session_stat_file = "../stat/seedfile_session_stat_";
        bool session_stat_inactive = false;  // also list files without upload
        bool dump_block_score = true;
        std::string server_status_file = "../stat/server_status_";  // empty: not written
        int32_t cid_downtimes_empty_waitms = 3000;

        static Settings from_config(const ConfigReader& config);
        int32_t interval_ms() const;
    };

    // A file's uploads since its previous query, for the CID down-times handler.
    struct FileQuery {
        const uint8_t* cid = nullptr;  // 20 bytes
        uint64_t file_size = 0;
        uint64_t uploaded_bytes = 0;
        uint32_t max_speed_kb = 0;  // peers' download speeds reported by finished sessions
        uint32_t min_speed_kb = 0;
        uint64_t total_speed_kb = 0;
        uint32_t speed_session_num = 0;
    };

    // What a dump reads, and where it hands things over. Hooks may be empty: no send-file pool,
    // no statistics sender, no CID down-times handler.
    struct Context {
        Context(UploadStatRecord& r, SeedFileList& files, const AppClock& c, const SpeedLevel& l)
            : record(r), catalogue(files), clock(c), speed_level(l) {}

        UploadStatRecord& record;
        SeedFileList& catalogue;
        const AppClock& clock;
        const SpeedLevel& speed_level;
        std::string peer_id;
        std::function<uint32_t()> external_ip;  // network byte order, 0 when unknown
        std::function<std::string()> sendfile_status;
        // Takes the command; false when it was refused.
        std::function<bool(std::unique_ptr<StatCommand>)> send_stat;
        std::function<void(int)> set_seedfile_count;
        // Steady-clock seconds of the handler's last queue activity (0: unknown), and its
        // forced restart.
        std::function<int64_t()> stathub_last_activity;
        std::function<void()> restart_stathub;
        // Every this many seconds a dump hands each complete file's uploads and speed samples
        // to query_file (when set) and starts them again once it took them; 0: never.
        int32_t file_query_interval_seconds = 0;
        std::function<bool(const FileQuery&)> query_file;
    };

    // Everything the interval counters held before the dumps reset them: with the counters of
    // the running interval added, the totals since start-up.
    struct Totals {
        uint64_t p2p40_uploaded = 0;
        uint64_t p2p50_uploaded = 0;
        uint64_t new_sessions = 0;
        uint64_t cut_peers = 0;
    };

    DumpP2PStatHandler(const Settings& settings, Context context);

    void handle_timeout(int fd, event_info* info) override;
    // One dump, without arming the next time-out.
    void dump();

    const Settings& settings() const { return m_settings; }
    const Totals& all_totals() const { return m_all_totals; }
    const Totals& unfinished_totals() const { return m_unfinished_totals; }

    // The record of one group as the status files show it (without time and newline).
    static std::string all_uploads_line(const UploadStatGroup& g, int level, uint64_t now_ms);
    static std::string unfinished_line(const UploadStatGroup& g, int level, uint64_t now_ms);

private:
    bool dump_upload_stat(time_t now);
    void send_server_traffic(time_t now);
    void dump_session_stat(time_t now);
    void dump_server_status(time_t now);
    // `now` on the steady clock, in seconds, as are the activity time and the query interval.
    void check_stathub_handler(int64_t now);
    void dump_unfinished_stat(time_t now);
    void query_files(int64_t now);
    std::string file_session_line(SeedFileInfo& file, time_t now) const;

    const Settings m_settings;
    Context m_ctx;
    // Main thread only, as the record itself.
    Totals m_all_totals;
    Totals m_unfinished_totals;
    int64_t m_last_file_query = 0;  // the first round comes one query interval after start
};

}  // namespace tarn
