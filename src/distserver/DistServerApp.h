#pragma once
// The application object of distnode: the main configuration, the listening sockets, the
// notification pipe, the external IP list, the cached clock, the settings other modules ask
// for, and the table of main-thread event handlers.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/ConfigReader.h"
#include "distserver/IOEventServer.h"

namespace tarn {

// Fixed loopback ports: the in-process notification pipe and the local monitor.
constexpr uint16_t kNotifyPipePort = 7351;
constexpr uint16_t kMonitorPort = 7352;

// Ids of the main-thread event handlers; other modules look handlers up by these.
enum EventHandlerId : int {
    kUploadServerMonitorId = 1,
    kP2PEventHandlerId = 2,
    kConnectResultNotifyId = 3,
    kTimeUpdateHandlerId = 4,
    kUpdateFileStatusTimerId = 5,
    kReportRcTimeoutHandlerId = 6,
    kDumpP2PStatHandlerId = 7,
    kAdminServerEventId = 10,
    kAdminClientEventHandlerId = 11,
    kPipeResultEventId = 12,
    kMonitorServerEventId = 15,
    kMonitorClientEventHandlerId = 16,
};

struct PubServerAddr {
    std::string m_ip;
    int m_port = 0;
};

class DistServerApp {
public:
    // The process-wide instance, created on first use and never destroyed (worker threads may
    // still read settings while the process exits).
    static DistServerApp& get_instance();

    DistServerApp();
    ~DistServerApp();
    DistServerApp(const DistServerApp&) = delete;
    DistServerApp& operator=(const DistServerApp&) = delete;

    // ---- configuration -------------------------------------------------------------------
    void set_config_file_name(const std::string& name) { m_config_file_name = name; }
    const std::string& get_config_file_name() const { return m_config_file_name; }
    // Loads the main file and reads the start-up keys; false when the file could not be read.
    bool load_config();
    // Written only during start-up (and by tests); read-only afterwards, so any thread may read.
    ConfigReader& config() { return m_config; }
    const ConfigReader& config() const { return m_config; }
    const std::vector<PubServerAddr>& get_pub_servers() const { return m_pub_servers; }

    // ---- sockets -------------------------------------------------------------------------
    // Connected loopback pair on 127.0.0.1:`port`: read end for the main thread, write end for
    // the workers. Only a connection coming from our own read end is taken as the write end.
    bool create_notify_pipe(uint16_t port = kNotifyPipePort);
    int get_notify_read_socket() const { return m_notify_pipe_fds[0]; }
    int get_notify_write_socket() const { return m_notify_pipe_fds[1]; }
    // Writes one whole record to the pipe. Writers on different threads are serialised, so a
    // record can never be interleaved with another one even when the socket buffer is full.
    // Returns the byte count or -1.
    int64_t write_notify_record(const void* data, size_t len);

    bool init_upload_server_socket(bool blocking);
    bool init_admin_server_socket(bool blocking);
    bool init_c2s_server_socket(bool blocking);
    int get_upload_server_socket() const { return m_upload_listen_fd; }
    int get_admin_server_socket() const { return m_admin_listen_fd; }
    int get_c2s_server_socket() const { return m_c2s_listen_fd; }
    int get_upload_port() const { return m_upload_port; }
    int get_admin_port() const { return m_admin_port; }
    uint32_t get_upload_bound_address() const { return m_upload_bound_address; }

    // ---- event handlers and the event server ---------------------------------------------
    void init_event_handlers();
    IEventCallback* get_event_handler(int id) const;
    void release_event_handlers();
    // The main thread's event server, owned here once the service entry has created it.
    void set_event_server(std::unique_ptr<IOEventServer> server);
    IOEventServer* get_event_server() const { return m_event_server.get(); }

    // ---- clock, addresses, counts --------------------------------------------------------
    time_t get_current_time() const { return m_current_time.load(); }
    void set_current_time(time_t now) { m_current_time = now; }

    // Addresses in network byte order.
    uint32_t get_external_ip(int index);
    void add_external_ip(uint32_t ip);

    int get_seedfile_count() const { return m_seedfile_count; }
    void set_seedfile_count(int n) { m_seedfile_count = n; }

    // ---- rules and derived settings ------------------------------------------------------
    bool check_client_version(uint32_t version) const;
    bool client_version_unrestricted() const { return m_gui_version == 0; }
    // Collect directory for published files, ending in '/'; empty when none is configured.
    std::string get_pub_dir() const;
    std::string get_report_hub_url_prefix();
    void set_speed_level(int level);
    int get_speed_level() const { return m_speed_level; }
    // Major version in the high 16 bits, build number in the low 16 bits.
    uint32_t get_product_version();

    const std::string& get_finishing_total_upload_file() const {
        return m_finishing_total_upload_file;
    }
    int get_only_upload_slow_peers() const { return m_only_upload_slow_peers; }
    int get_slow_peers_speed_diff_kb() const { return m_slow_peers_speed_diff_kb; }
    int get_ignore_nocid_sessions() const { return m_ignore_nocid_sessions; }
    int get_report_tracker_complete_file() const { return m_report_tracker_complete_file; }

    // ---- settings read on first use and kept -----------------------------------------------
    int get_default_url_speed_threshold_kb();
    int get_speed_overmax_sleep_ms();
    int get_total_speed_max_kb();
    int get_max_alloc_times_since_sort();
    bool is_check_p2p50_block_range();
    bool is_send_by_sendfile();
    int get_max_connections();
    bool is_speedup_mode_enabled();
    uint16_t get_max_refused_times();
    int get_client_product_flag();
    bool is_checkfile_beforesend();
    bool is_pub_hotcid();
    bool is_loadseedfile_fromfile();
    int get_peer_cut_min_time_sec();
    bool is_named_bycid();
    bool is_coll_bystorage();
    int get_usedividedir_flag();
    int get_speed_filedir_num();
    int get_record_file_stat_policy();
    uint16_t get_product_build_number();
    uint16_t get_product_major_version();
    int get_upload_unfinished();
    int get_pubserver_policy();
    std::string get_timeout_file_dir();
    std::string get_repeat_file_dir();

private:
    // A cached integer setting: read while the slot holds the not-yet-read mark -1, or, with
    // `below_one_unread`, any value below 1.
    int cached_int(std::atomic<int>& slot, const char* key, int def, bool below_one_unread = false);
    std::string cached_string(std::string& slot, const char* key, const char* def);
    bool init_listen_socket(int& fd, int& port, const char* port_key, int default_port,
                            const char* kind, bool blocking);

    std::string m_config_file_name;
    ConfigReader m_config;
    std::string m_finishing_total_upload_file;
    int m_only_upload_slow_peers = 0;
    int m_slow_peers_speed_diff_kb = 60;
    std::atomic<int> m_speed_level{0};
    std::atomic<int64_t> m_speed_level_changed_at{0};

    int m_upload_listen_fd = -1;
    int m_upload_port = 0;
    int m_admin_listen_fd = -1;
    int m_admin_port = 0;
    uint32_t m_upload_bound_address = 0;
    int m_c2s_listen_fd = -1;

    uint32_t m_gui_version = 0;
    uint32_t m_gui_version_policy = 0;
    uint32_t m_web_version = 0;
    uint32_t m_web_version_policy = 0;
    int m_ignore_nocid_sessions = 1;
    int m_report_tracker_complete_file = 0;

    std::atomic<time_t> m_current_time;  // written by the main thread, read everywhere

    std::mutex m_external_ip_lock;  // guards m_external_ips
    std::vector<uint32_t> m_external_ips;

    int m_notify_pipe_fds[2] = {-1, -1};
    std::mutex m_notify_write_lock;  // one record at a time on the write end

    std::atomic<int> m_seedfile_count{0};
    std::vector<PubServerAddr> m_pub_servers;

    std::map<int, std::unique_ptr<IEventCallback>> m_event_handlers;  // main thread only
    std::unique_ptr<IOEventServer> m_event_server;

    // Settings cache: integer slots are atomics; string slots share one lock.
    std::atomic<int> m_default_url_speed_threshold_kb{-1};
    std::atomic<int> m_speed_overmax_sleep_ms{-1};
    std::atomic<int> m_total_speed_max_kb{-1};
    std::atomic<int> m_max_alloc_times_since_sort{-1};
    std::atomic<int> m_check_p2p50_block_range{-1};
    std::atomic<int> m_send_by_sendfile{-1};
    std::atomic<int> m_max_connections{-1};
    std::atomic<int> m_speedup_mode_enabled{-1};
    std::atomic<int> m_max_refused_times{-1};
    std::atomic<int> m_client_product_flag{-1};
    std::atomic<int> m_checkfile_beforesend{-1};
    std::atomic<int> m_pub_hotcid{-1};
    std::atomic<int> m_loadseedfile_fromfile{-1};
    std::atomic<int> m_peer_cut_min_time_sec{-1};
    std::atomic<int> m_named_bycid{-1};
    std::atomic<int> m_coll_bystorage{-1};
    std::atomic<int> m_usedividedir_flag{-1};
    std::atomic<int> m_speed_filedir_num{-1};
    std::atomic<int> m_record_file_stat_policy{-1};
    std::atomic<int> m_product_build_number{-1};
    std::atomic<int> m_product_major_version{-1};
    std::atomic<int> m_upload_unfinished{-1};
    std::atomic<int> m_pubserver_policy{-1};
    std::mutex m_string_cache_lock;  // guards the three string slots below
    std::string m_timeout_file_dir;
    std::string m_repeat_file_dir;
    std::string m_report_hub_url_prefix;
};

}  // namespace tarn
