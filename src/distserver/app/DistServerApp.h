#pragma once
// The application object of distnode: the main configuration and the settings read from it,
// the application clock, the objects the process has one of, the listening sockets, the
// notification pipe, the external IP list, the upload service and the event server. The service
// entry builds it once the configuration is read, with every subsystem whole (none started);
// the getters below forward to the settings of the module that owns each key. The main thread's
// event handlers are built over it (EventHandlerTable).
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/AppClock.h"
#include "common/ConfigReader.h"
#include "common/PeerId.h"
#include "common/UniqueFd.h"
#include "common/scanstat.h"
#include "distserver/admin/DeletedFilesReporter.h"
#include "distserver/catalogue/CatalogueSettings.h"
#include "distserver/catalogue/FileListUpdateHandler.h"
#include "distserver/catalogue/FileListUpdater.h"
#include "distserver/catalogue/MvFileThread.h"
#include "distserver/catalogue/SeedFileList.h"
#include "distserver/event/IOEventServer.h"
#include "distserver/event/NotifyPipe.h"
#include "distserver/event/PipeWriter.h"
#include "distserver/hub/HubSharedSettings.h"
#include "distserver/upload/SpeedLevel.h"
#include "distserver/upload/UploadSettings.h"
#include "distserver/upload/UploadStatRecord.h"

namespace tarn {

class DynamicConfiguration;
class HubReporting;
class MovieUnionClient;
class StatHub;
struct HubContext;
class UploadService;

// The local monitor's fixed loopback port.
constexpr uint16_t kMonitorPort = 7352;

// The main configuration and the logging configuration, relative to the program's directory.
constexpr const char* kConfigFile = "../conf/distserver.conf";
constexpr const char* kLoggingProperties = "../conf/log4c_distserver.properties";

struct PubServerAddr {
    std::string m_ip;
    int m_port = 0;
};

class DistServerApp {
public:
    // Reads every setting from `config` once and builds the subsystems over them: the dynamic
    // configuration, the movie registry client, the upload service and the event server.
    // `config_file_name` names the file it was read from (for a reload).
    explicit DistServerApp(const ConfigReader& config = ConfigReader(),
                           std::string config_file_name = std::string());
    ~DistServerApp();
    DistServerApp(const DistServerApp&) = delete;
    DistServerApp& operator=(const DistServerApp&) = delete;

    // ---- configuration -------------------------------------------------------------------
    // Loads the main file into `config`; false when it could not be read (the settings then
    // take their defaults).
    static bool load_config(const std::string& file_name, ConfigReader& config);
    const std::string& get_config_file_name() const { return m_config_file_name; }
    // Read-only once built, so any thread may read. Its numeric lookups may be logged (the
    // configuration check).
    ConfigReader& config() { return m_config; }
    const ConfigReader& config() const { return m_config; }
    const CatalogueSettings& catalogue_settings() const { return *m_catalogue_settings; }
    const UploadSettings& upload_settings() const { return m_upload_settings; }
    // The file list updater's settings, with the publishing keys the application reads.
    const FileListUpdaterSettings& updater_settings() const { return m_updater_settings; }
    const FileListUpdateSettings& filelist_update_settings() const {
        return m_filelist_update_settings;
    }
    const std::vector<PubServerAddr>& get_pub_servers() const { return m_pub_servers; }
    // The hub's keys that the application reads besides the hub threads.
    const HubSharedSettings& hub_settings() const { return m_hub_settings; }

    // ---- the objects the process has one of ----------------------------------------------
    // Made with the application and handed down as references to what is built over them.
    scanstat& scan_progress() { return m_scan_progress; }
    PeerIdCache& peer_ids() { return m_peer_ids; }
    UploadStatRecord& upload_stats() { return m_upload_stats; }
    // The running catalogue (published files) and its candidates (found but not published);
    // the start-up gives them their settings before loading them.
    SeedFileList& catalogue() { return m_catalogue; }
    SeedFileList& candidates() { return m_candidates; }
    // Made from the settings.
    DynamicConfiguration& dyna_conf() const { return *m_dyna_conf; }
    MovieUnionClient& movie_registry() const { return *m_movie_registry; }
    MvFileThread& file_mover() { return m_file_mover; }
    // Tells the publishing servers (get_pub_servers) of files the admin port took out.
    DeletedFilesReporter& deleted_files_reporter() { return m_deleted_files_reporter; }
    // Configured by the start-up before it starts.
    FileListUpdater& file_list_updater() { return m_file_list_updater; }

    // ---- sockets -------------------------------------------------------------------------
    bool create_notify_pipe() { return m_notify_pipe.create(); }
    NotifyPipe& notify_pipe() { return m_notify_pipe; }
    int get_notify_read_socket() const { return m_notify_pipe.read_fd(); }
    int get_notify_write_socket() const { return m_notify_pipe.write_fd(); }
    int64_t write_notify_record(const void* data, size_t len) {
        return m_notify_pipe.write_record(data, len);
    }
    // The workers' way into the notification pipe.
    PipeWriter pipe_writer() {
        return [this](const void* data, size_t len) { return write_notify_record(data, len); };
    }

    bool init_upload_server_socket(bool blocking);
    bool init_admin_server_socket(bool blocking);
    // True with no socket (get_c2s_server_socket() -1) when another program already listens on
    // the monitor port: that is logged at ERROR and the server runs without the port.
    bool init_c2s_server_socket(bool blocking);
    int get_upload_server_socket() const { return m_upload_listen_fd.get(); }
    int get_admin_server_socket() const { return m_admin_listen_fd.get(); }
    int get_c2s_server_socket() const { return m_c2s_listen_fd.get(); }
    int get_upload_port() const { return m_upload_port; }
    int get_admin_port() const { return m_admin_port; }
    uint32_t get_upload_bound_address() const { return m_upload_bound_address; }

    // ---- upload service and event server -------------------------------------------------
    // Built over the catalogue; its send-file results are posted to the event loop
    // (SendFileCompletions).
    UploadService& upload_service() { return *m_upload_service; }
    // The main thread's event server (distserver.event.mechanism), on the application clock.
    IOEventServer& event_server() { return *m_event_server; }

    // ---- hub reporting --------------------------------------------------------------------
    // The hub side is built whole by the start-up once the listeners are up, and owned there:
    // this server's peer id, which it is built with, is read no earlier (without a MAC address
    // the host says so on the standard error).
    // The ping thread, the resource report thread and the BCID inserter, over the catalogue,
    // whose announcements reach them.
    std::unique_ptr<HubReporting> make_hub_reporting();
    // The statistics sender, the CID down-times handler and the online peer count handler
    // (whose counts come back through the notification pipe), which the catalogue's files and
    // queries reach.
    std::unique_ptr<StatHub> make_stat_hub();

    // ---- catalogue re-scans ---------------------------------------------------------------
    // Starts a pass of the file list updater at once; a non-blank ';'-separated directory list
    // replaces the directories it scans, a blank one keeps them. The main thread (the local
    // monitor's SCAN_DIR). The progress is in scan_progress(). 1 when a pass follows; 0 when
    // the updater does not run (its interval is 0); -1, logged, when the list names a directory
    // that is no configured seed or collect directory nor inside one.
    int request_scan(const std::string& dir_list);

    // ---- clock, addresses, counts --------------------------------------------------------
    AppClock& clock() { return m_clock; }

    // Addresses in network byte order.
    uint32_t get_external_ip(int index);
    void add_external_ip(uint32_t ip);

    int get_seedfile_count() const { return m_seedfile_count; }
    void set_seedfile_count(int n) { m_seedfile_count = n; }

    // ---- rules and derived settings ------------------------------------------------------
    bool check_client_version(uint32_t version) const {
        return m_upload_settings.check_client_version(version);
    }
    bool client_version_unrestricted() const {
        return m_upload_settings.client_version_unrestricted();
    }
    // Collect directory for published files, ending in '/'; empty when none is configured.
    std::string get_pub_dir() const;
    std::string get_report_hub_url_prefix();
    void set_speed_level(int level) { m_speed_level.set(level); }
    int get_speed_level() const { return m_speed_level.get(); }
    SpeedLevel& speed_level() { return m_speed_level; }
    uint32_t get_product_version() const { return m_upload_settings.product_version(); }
    uint16_t get_product_build_number() const { return m_upload_settings.product_build_number; }
    uint16_t get_product_major_version() const { return m_upload_settings.product_major_version; }

    // Upload settings.
    int get_only_upload_slow_peers() const { return m_upload_settings.only_upload_slow_peers; }
    int get_slow_peers_speed_diff_kb() const { return m_upload_settings.slow_peers_speed_diff_kb; }
    int get_ignore_nocid_sessions() const { return m_upload_settings.ignore_nocid_sessions; }
    int get_speed_overmax_sleep_ms() const { return m_upload_settings.speed_overmax_sleep_ms; }
    int get_total_speed_max_kb() const { return m_upload_settings.total_speed_max_kb; }
    bool is_check_p2p50_block_range() const { return m_upload_settings.check_p2p50_block_range; }
    int get_max_connections() const { return m_upload_settings.max_connections; }
    bool is_speedup_mode_enabled() const { return m_upload_settings.speedup_mode_enabled; }
    uint16_t get_max_refused_times() const { return m_upload_settings.max_refused_times; }
    bool is_checkfile_beforesend() const { return m_upload_settings.check_file_before_send; }
    int get_peer_cut_min_time_sec() const { return m_upload_settings.peer_cut_min_time_sec; }

    // Catalogue settings.
    int get_default_url_speed_threshold_kb() const {
        return m_catalogue_settings->url_speed_threshold_kb;
    }
    int get_max_alloc_times_since_sort() const {
        return m_catalogue_settings->max_alloc_times_since_sort;
    }
    bool is_loadseedfile_fromfile() const { return m_catalogue_settings->load_from_file; }
    const std::string& get_timeout_file_dir() const {
        return m_catalogue_settings->timeout_file_dir;
    }
    const std::string& get_repeat_file_dir() const { return m_catalogue_settings->repeat_file_dir; }

    // Application settings.
    const std::string& get_finishing_total_upload_file() const {
        return m_settings.finishing_total_upload_file;
    }
    int get_report_tracker_complete_file() const { return m_settings.report_tracker_complete_file; }
    bool is_send_by_sendfile() const { return m_settings.send_by_sendfile; }
    int get_client_product_flag() const { return m_settings.client_product_flag; }
    bool is_pub_hotcid() const { return m_settings.pub_hotcid; }
    bool is_named_bycid() const { return m_settings.named_bycid; }
    bool is_coll_bystorage() const { return m_settings.coll_bystorage; }
    int get_usedividedir_flag() const { return m_settings.usedividedir_flag; }
    int get_speed_filedir_num() const { return m_settings.speed_filedir_num; }
    int get_record_file_stat_policy() const { return m_settings.record_file_stat_policy; }
    int get_upload_unfinished() const { return m_settings.upload_unfinished; }
    int get_pubserver_policy() const { return m_settings.pubserver_policy; }
    int get_metrics_port() const { return m_settings.metrics_port; }
    // Who may connect to the admin port as the start read it (AdminAllowList).
    const std::string& get_admin_allow() const { return m_settings.admin_allow; }

private:
    // The keys no lower module reads.
    struct AppSettings {
        std::string finishing_total_upload_file;
        int report_tracker_complete_file = 0;
        std::string bind_ip;  // upload listener address; empty or "0": every interface
        int external_ip_number = 1;
        std::string external_ip0 = "0";
        std::string dynamic_conf_file = "../conf/distfiles.conf";
        bool send_by_sendfile = false;
        int client_product_flag = 4;
        bool pub_hotcid = false;
        bool named_bycid = false;
        bool coll_bystorage = false;
        int usedividedir_flag = 0;
        int speed_filedir_num = 50;
        int record_file_stat_policy = 1;
        int upload_unfinished = 0;
        int pubserver_policy = 0;
        int admin_server_port = 3078;
        std::string admin_allow;  // empty: every address
        int metrics_port = 0;     // 0: no metrics port
    };

    // Reads every setting from config(), once, and makes the objects built from them.
    void read_settings();
    bool init_listen_socket(UniqueFd& fd, int& port, int configured_port, const char* kind,
                            bool blocking);
    // What every hub thread is built with.
    HubSharedSettings hub_shared_settings();
    HubContext hub_context();

    std::string m_config_file_name;
    ConfigReader m_config;
    // Read by read_settings() during start-up; read-only afterwards.
    AppSettings m_settings;
    std::shared_ptr<CatalogueSettings> m_catalogue_settings;
    UploadSettings m_upload_settings;
    // The hub's keys that the application reads besides the hub threads.
    HubSharedSettings m_hub_settings;
    FileListUpdaterSettings m_updater_settings;
    FileListUpdateSettings m_filelist_update_settings;
    std::vector<PubServerAddr> m_pub_servers;

    AppClock m_clock;
    SpeedLevel m_speed_level{m_clock};
    NotifyPipe m_notify_pipe;

    // One per process, in start order; everything below is built over them and goes first.
    scanstat m_scan_progress;
    PeerIdCache m_peer_ids;
    UploadStatRecord m_upload_stats;
    SeedFileList m_catalogue;
    SeedFileList m_candidates;
    std::unique_ptr<DynamicConfiguration> m_dyna_conf;   // from the settings
    std::unique_ptr<MovieUnionClient> m_movie_registry;  // from the settings
    MvFileThread m_file_mover{pipe_writer()};
    DeletedFilesReporter m_deleted_files_reporter;
    FileListUpdater m_file_list_updater{FileListUpdaterSettings{}, nullptr, m_scan_progress};

    UniqueFd m_upload_listen_fd;
    int m_upload_port = 0;
    UniqueFd m_admin_listen_fd;
    int m_admin_port = 0;
    uint32_t m_upload_bound_address = 0;
    UniqueFd m_c2s_listen_fd;

    std::mutex m_external_ip_lock;  // guards m_external_ips
    std::vector<uint32_t> m_external_ips;

    std::atomic<int> m_seedfile_count{0};

    std::mutex m_hub_url_prefix_lock;  // guards m_report_hub_url_prefix
    std::string m_report_hub_url_prefix;

    std::unique_ptr<UploadService> m_upload_service;
    std::unique_ptr<IOEventServer> m_event_server;
};

}  // namespace tarn
