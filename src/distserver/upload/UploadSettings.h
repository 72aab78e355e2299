#pragma once
// Every setting of the upload service, read once from the main configuration when the service
// is built. The keys the catalogue also needs are read by CatalogueSettings and copied here.
#include <cstdint>
#include <string>

namespace tarn {

class ConfigReader;
struct CatalogueSettings;

struct UploadSettings {
    // Client versions: peers 50000 and above follow the gui rule, the others the web rule.
    uint32_t gui_version = 0;
    uint32_t gui_version_policy = 0;  // 0 any, 1 equal, 2 at least, 3 below, 4 at most
    uint32_t web_version = 0;
    uint32_t web_version_policy = 0;
    uint16_t product_major_version = 5;
    uint16_t product_build_number = 241;

    // Connections and speed.
    int32_t max_connections = 4000;
    // Connections one remote address may hold at once on the upload port, and on the admin
    // port; 0: no limit. Far above what one peer opens, it keeps one host from taking the
    // whole table.
    int32_t max_connections_per_address = 256;
    bool speedup_mode_enabled = true;
    int32_t total_speed_max_kb = 602400;
    int32_t speed_overmax_sleep_ms = 50;
    bool check_p2p50_block_range = false;
    uint16_t max_refused_times = 3;
    bool only_upload_slow_peers = false;
    int32_t slow_peers_speed_diff_kb = 60;
    int32_t peer_cut_min_time_sec = 30;

    // Peer socket time-outs, ms.
    int32_t read_timeout_ms = 12000;
    int32_t send_timeout_ms = 10000;
    int32_t probe_timeout_ms = 5000;

    // Upload policy.
    int32_t nat_percent = 80;
    int32_t old_client_percent = 70;
    int32_t p2p50_max_upload_percent = 90;
    int32_t p2p40_max_upload_percent = 80;
    uint64_t little_file_ubound = 2048ull * 1024;
    uint64_t small_file_ubound = 5120ull * 1024;
    uint64_t medium_file_ubound = 15360ull * 1024;
    uint64_t big_file_lbound = 50ull * 1048576;

    // Send-file pool.
    int32_t sendfile_threads = 5;
    bool check_file_before_send = false;

    // Session log.
    bool ignore_nocid_sessions = true;
    std::string session_log_layout = "%d{%y-%m-%d %H:%M:%S} - %m%n";
    std::string session_log_file = "../sessionlog/p2p.log";
    int32_t session_log_queue_wait_ms = 200;
    int32_t session_log_max_backup = 6;
    int32_t session_log_everyday_num = 2;
    int32_t session_log_queue_capacity = 10240;

    // Where a line is appended for every seed file found gone when a peer asked for it; made
    // absolute by the application at start-up.
    std::string missing_file_record = "../stat/no_filepathname";

    // Per-peer lists kept across sessions.
    int32_t nat_type_list_capacity = 2048;
    int32_t recent_peers_list_capacity = 5120;
    int32_t refused_peers_list_capacity = 4096;

    // Whether `version` may use the server under the configured rules.
    bool check_client_version(uint32_t version) const;
    bool client_version_unrestricted() const { return gui_version == 0; }
    // Major version in the high 16 bits, build number in the low 16 bits.
    uint32_t product_version() const {
        return (static_cast<uint32_t>(product_major_version) << 16) | product_build_number;
    }

    static UploadSettings from_config(const ConfigReader& config,
                                      const CatalogueSettings& catalogue);
    // With the catalogue's keys read from the same configuration.
    static UploadSettings from_config(const ConfigReader& config);
};

}  // namespace tarn
