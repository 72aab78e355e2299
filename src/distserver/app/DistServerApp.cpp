/*
 * Holds the distribution server's configuration-derived state and its listening sockets. The
 * constructor reads every setting once through read_settings, then builds the deleted-files
 * reporter, the upload service and the event server from members read there, so that order
 * matters. The init_*_server_socket methods create, bind and listen on TCP sockets, storing each
 * one only when every step succeeds; the upload port they settle on is what hub_shared_settings
 * later reports. External addresses live in a mutex-guarded list, fed by add_external_ip and
 * lazily by the bind address. The hub URL prefix is read from the dynamic configuration file on
 * demand and cached once it is non-empty.
 */
#include "distserver/app/DistServerApp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "common/DynamicConfiguration.h"
#include "common/Logging.h"
#include "common/Text.h"
#include "distserver/event/EventServerFactory.h"
#include "distserver/hub/HubReporting.h"
#include "distserver/hub/HubSharedSettings.h"
#include "distserver/hub/MovieUnionClient.h"
#include "distserver/hub/StatHub.h"
#include "distserver/upload/UploadService.h"

TARN_CLASS_LOGGER(DistServerApp)

namespace tarn {

namespace {

// Dotted IPv4 text -> network byte order; 0 for anything that is not one.
uint32_t parse_ipv4(const std::string& text) {
    in_addr addr{};
    if (::inet_pton(AF_INET, text.c_str(), &addr) != 1) {
        return 0;
    }
    return addr.s_addr;
}

bool set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    // Keeps the existing flags and adds O_NONBLOCK; a failed read of the flags (negative) stops
    // before the set is attempted.
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A TCP socket for a listener, address reusable; none (logged) on failure.
UniqueFd new_server_socket(const std::string& name, bool blocking) {
    // SOCK_CLOEXEC keeps the listener from passing into any program the process executes.
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) {
        LOG4CPLUS_ERROR(logger(), "create " << name << " server socket failed.");
        return s;
    }
    // Only a non-blocking request needs the extra fcntl; a blocking socket keeps the default mode.
    if (!blocking && !set_nonblocking(s.get())) {
        LOG4CPLUS_ERROR(logger(), "set " << name << " server socket nonblock failed");
        return UniqueFd();
    }
    int one = 1;
    // SO_REUSEADDR lets a restart bind the port while old connections linger in TIME_WAIT.
    if (::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        LOG4CPLUS_ERROR(logger(), "set socket SO_REUSEADDR option failed, errno is " << errno);
        return UniqueFd();
    }
    return s;
}

// Starts listening on a bound socket; the caller keeps it either way.
bool start_listening(int s, int port, const std::string& name) {
    // SOMAXCONN asks for the system's largest accept backlog.
    if (::listen(s, SOMAXCONN) != 0) {
        LOG4CPLUS_ERROR(logger(), "Cannot listen on port " << port << " and errno is " << errno);
        return false;
    }
    LOG4CPLUS_INFO(logger(), name << " server is listening on port " << port);
    return true;
}

}  // namespace

DistServerApp::DistServerApp(const ConfigReader& config, std::string config_file_name)
    : m_config_file_name(std::move(config_file_name)), m_config(config) {
    // Everything below reads members set by read_settings, so it must run first.
    read_settings();
    // The cid-list servers hear of the files the admin port takes out of the catalogue.
    std::vector<CidListServer> servers;
    // Each configured pub server becomes a cid-list server for the deleted-files reporter, keeping
    // its ip and port.
    for (const PubServerAddr& server : m_pub_servers)
        servers.push_back(CidListServer{server.m_ip, server.m_port});
    m_deleted_files_reporter.set_servers(std::move(servers));
    // The upload service is given members that were all read or built above.
    m_upload_service =
        std::make_unique<UploadService>(m_upload_settings, m_clock, m_catalogue, dyna_conf(),
                                        m_upload_stats, m_speed_level, m_peer_ids);
    m_event_server = EventServerFactory(m_config, m_clock).create();
}

// Makes a new object on each call, with the shared settings computed at that moment: if the upload
// socket is already bound, the bound port is reported, otherwise the configured one.
std::unique_ptr<HubReporting> DistServerApp::make_hub_reporting() {
    return std::make_unique<HubReporting>(m_config, hub_shared_settings(), hub_context());
}

std::unique_ptr<StatHub> DistServerApp::make_stat_hub() {
    return std::make_unique<StatHub>(m_config, hub_shared_settings(), hub_context(),
                                     movie_registry(), pipe_writer());
}

DistServerApp::~DistServerApp() = default;

// An empty name fails with a warning instead of being passed to the reader; otherwise the reader's
// load result is returned.
bool DistServerApp::load_config(const std::string& file_name, ConfigReader& config) {
    if (file_name.empty()) {
        LOG4CPLUS_WARN(logger(), "Application config file not specified!!");
        return false;
    }
    return config.load(file_name);
}

void DistServerApp::read_settings() {
    const ConfigReader& c = m_config;
    // The catalogue settings come first because the upload settings are derived from them.
    m_catalogue_settings = std::make_shared<CatalogueSettings>(CatalogueSettings::from_config(c));
    m_upload_settings = UploadSettings::from_config(c, *m_catalogue_settings);
    // Relative to the program's directory, where the server runs; the name stays right if
    // anything changes the working directory later.
    m_upload_settings.missing_file_record =
        std::filesystem::absolute(m_upload_settings.missing_file_record).lexically_normal();
    m_hub_settings = HubSharedSettings::from_config(c);

    AppSettings& s = m_settings;
    s.finishing_total_upload_file = c.get_string("distserver.finishing.total.upload.file");
    s.report_tracker_complete_file = c.get_int("distserver.report.tracker.complete.file", 0);
    s.bind_ip = c.get_string("distserver.upload.server.bind.ip", "0");
    s.external_ip_number = c.get_int("distserver.external.ip.number", 1);
    s.external_ip0 = c.get_string("distserver.external.ip.0", "0");
    s.dynamic_conf_file = c.get_string("distserver.dynamic.conf.file", "../conf/distfiles.conf");
    s.send_by_sendfile = c.get_int("distserver.upload.policy.send.by.sendfile", 0) == 1;
    s.client_product_flag = c.get_int("distserver.client.product.flag", 4);
    s.pub_hotcid = c.get_int("distserver.pub.hotcid", 0) != 0;
    s.named_bycid = c.get_int("distserver.named.bycid", 0) == 1;
    s.coll_bystorage = c.get_int("distserver.coll.bystorage.flag", 0) == 1;
    s.usedividedir_flag = c.get_int("distserver.usedividedir.flag", 0);
    s.speed_filedir_num = c.get_int("distserver.speed.filedir.num", 50);
    s.record_file_stat_policy = c.get_int("distserver.record.file.stat.policy", 1);
    s.upload_unfinished = c.get_int("distserver.upload.unfinished", 0);
    s.pubserver_policy = c.get_int("distserver.pubserver.policy", 0);
    s.admin_server_port = c.get_int("distserver.admin.server.port", 3078);
    s.admin_allow = c.get_string("distserver.admin.allow", "");
    s.metrics_port = c.get_int("distserver.metrics.port", 0);
    // An out-of-range value turns metrics off (0) instead of failing the start.
    if (s.metrics_port < 0 || s.metrics_port > 65535) {
        LOG4CPLUS_WARN(logger(), "distserver.metrics.port " << s.metrics_port
                                                            << " is not a port, metrics are off.");
        s.metrics_port = 0;
    }

    m_pub_servers.clear();
    // Servers come from numbered keys. A count of 2 reads distserver.pub.server.0.ip/.port and
    // distserver.pub.server.1.ip/.port. A missing ip or port gives an empty string or 0, and that
    // server is still added.
    const int pub_servers = c.get_int("distserver.pub.server.number", 0);
    LOG4CPLUS_DEBUG(logger(), " pubsvr_num " << pub_servers);
    for (int i = 0; i < pub_servers; ++i) {
        const std::string prefix = "distserver.pub.server." + std::to_string(i);
        PubServerAddr addr;
        addr.m_ip = c.get_string(prefix + ".ip", std::string());
        addr.m_port = c.get_int(prefix + ".port", 0);
        LOG4CPLUS_DEBUG(logger(), " addr.m_ip (" << i << ") = " << addr.m_ip);
        LOG4CPLUS_DEBUG(logger(), " addr.m_port (" << i << ") = " << addr.m_port);
        m_pub_servers.push_back(addr);
    }
    // Built from the file name read above. The updater settings then take pub_hotcid and whether
    // any pub server is configured.
    m_dyna_conf = std::make_unique<DynamicConfiguration>(s.dynamic_conf_file);
    m_movie_registry = std::make_unique<MovieUnionClient>(c);
    m_updater_settings = FileListUpdaterSettings::from_config(c);
    m_updater_settings.pub_hotcid = s.pub_hotcid;
    m_updater_settings.has_pub_servers = !m_pub_servers.empty();
    m_filelist_update_settings = FileListUpdateSettings::from_config(c);
}

// Returns -1 when any entry is refused, 1 when the updater accepts the request, and 0 when it
// declines.
int DistServerApp::request_scan(const std::string& dir_list) {
    // Any local user can send a scan request: it may narrow the scan to some of the configured
    // directories, never point the server at another one, whose files would then be served.
    for (const std::string& entry : split(dir_list, ";")) {
        // Entries are trimmed and blank ones skipped, so "a; ;b" checks only "a" and "b". A single
        // unconfigured entry refuses the whole list.
        if (!trim(entry).empty() && !m_catalogue_settings->is_configured_dir(trim(entry))) {
            LOG4CPLUS_ERROR(logger(), "scan dir cmd is refused, '"
                                          << trim(entry)
                                          << "' is no seed or collect directory nor inside one, "
                                             "scan dir:"
                                          << dir_list);
            return -1;
        }
    }
    return m_file_list_updater.request_scan(dir_list) ? 1 : 0;
}

// port is both input and output. A positive value already stored is kept; otherwise the configured
// port is used, and it stays stored even if binding then fails.
bool DistServerApp::init_listen_socket(UniqueFd& fd, int& port, int configured_port,
                                       const char* kind, bool blocking) {
    const std::string name(kind);
    if (port <= 0) {
        port = configured_port;
    }
    if (port <= 0) {
        LOG4CPLUS_WARN(logger(), name << " server port not specifed in configuration file!!");
        return false;
    }
    UniqueFd s = new_server_socket(name, blocking);
    if (!s) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Defaults to all interfaces; a bind ip other than empty or "0" overrides it below.
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    const std::string& bind_ip = m_settings.bind_ip;
    const bool specific = !bind_ip.empty() && bind_ip != "0";
    int bind_result = -1;
    // Preset so that an unparsable bind ip, which skips bind entirely, still logs an error number.
    int bind_errno = EINVAL;
    if (specific && ::inet_pton(AF_INET, bind_ip.c_str(), &addr.sin_addr) != 1) {
        LOG4CPLUS_ERROR(logger(), "distserver.upload.server.bind.ip '"
                                      << bind_ip << "' is not an IPv4 address");
    } else {
        bind_result = ::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        bind_errno = errno;
    }
    if (bind_result != 0) {
        LOG4CPLUS_ERROR(logger(), "Cannot bind to port " << port << " and errno is " << bind_errno);
        // The extra hint differs only by whether this is the upload socket.
        const char* hint =
            name == "upload" ? "请重新指定下载绑定端口，谢谢！" : "请重新指定服务绑定端口，谢谢！";
        LOG4CPLUS_ERROR(logger(), hint);
        return false;
    }
    // Only a specific upload bind records the address; binding to all interfaces leaves
    // m_upload_bound_address as it was.
    if (specific && name == "upload") {
        m_upload_bound_address = addr.sin_addr.s_addr;
    }
    LOG4CPLUS_INFO(logger(), "succeed to bind port " << port);
    if (!start_listening(s.get(), port, name)) {
        return false;
    }
    // The caller's fd takes the socket only after bind and listen both succeed; on any failure it
    // keeps its previous value.
    fd = std::move(s);
    return true;
}

bool DistServerApp::init_upload_server_socket(bool blocking) {
    return init_listen_socket(m_upload_listen_fd, m_upload_port,
                              m_catalogue_settings->upload_server_port, "upload", blocking);
}

bool DistServerApp::init_admin_server_socket(bool blocking) {
    return init_listen_socket(m_admin_listen_fd, m_admin_port, m_settings.admin_server_port,
                              "admin", blocking);
}

// The monitor socket listens only on loopback at the fixed kMonitorPort, whatever the configured
// bind ip.
bool DistServerApp::init_c2s_server_socket(bool blocking) {
    UniqueFd s = new_server_socket("c2s", blocking);
    if (!s) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kMonitorPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        LOG4CPLUS_ERROR(logger(),
                        "Cannot bind to port " << kMonitorPort << " and errno is " << err);
        if (err != EADDRINUSE) {
            return false;
        }
        // The port is fixed and any local user can listen on it first. Peers and the admin port
        // matter more than scans on request, so the server runs without it rather than let that
        // user keep it from starting.
        LOG4CPLUS_ERROR(logger(), "the monitor port 127.0.0.1:"
                                      << kMonitorPort
                                      << " is taken by another program; running without it, "
                                         "scans come at their interval only");
        // Reported as success, with m_c2s_listen_fd left as it was.
        return true;
    }
    LOG4CPLUS_INFO(logger(), "succeed to bind port " << kMonitorPort);
    if (!start_listening(s.get(), kMonitorPort, "c2s")) {
        return false;
    }
    m_c2s_listen_fd = std::move(s);
    return true;
}

HubSharedSettings DistServerApp::hub_shared_settings() {
    HubSharedSettings shared = m_hub_settings;
    // Prefers the port already settled by init_upload_server_socket. Before that, with 8080
    // configured and m_upload_port still 0, it reports 8080.
    const int upload_port =
        m_upload_port > 0 ? m_upload_port : m_catalogue_settings->upload_server_port;
    shared.upload_port = static_cast<uint16_t>(upload_port);
    shared.product_major_version = m_upload_settings.product_major_version;
    shared.product_build_number = m_upload_settings.product_build_number;
    shared.product_flag = static_cast<uint32_t>(m_settings.client_product_flag);
    // Only exactly 1 turns on the reporting of complete files.
    shared.report_tracker_complete_file = m_settings.report_tracker_complete_file == 1;
    shared.system_file_path = m_catalogue_settings->system_file_path;
    shared.vodurl_host = m_catalogue_settings->vodurl_host;
    shared.only_media_file = m_catalogue_settings->only_media_file;
    shared.hub_url_prefix = get_report_hub_url_prefix();
    shared.record_file_stat_policy = m_settings.record_file_stat_policy;
    shared.server_id_key = m_catalogue_settings->server_id_key;
    return shared;
}

// The callbacks capture this, so the context must not outlive the application.
HubContext DistServerApp::hub_context() {
    return HubContext{m_catalogue, m_clock, m_peer_ids.get(0, 0),
                      [this] { return get_external_ip(0); },
                      [this](uint32_t ip) { add_external_ip(ip); }};
}

uint32_t DistServerApp::get_external_ip(int index) {
    std::lock_guard<std::mutex> lock(m_external_ip_lock);
    const int n = static_cast<int>(m_external_ips.size());
    // An index inside the list returns the stored address. Index n is allowed only when the list
    // is empty (n 0, index 0), which falls through to the configured addresses; any other index
    // gives 0.
    if (index < 0 || index > n || (index == n && n > 0)) {
        return 0;
    }
    if (index < n) {
        return m_external_ips[index];
    }
    const std::string& bind_ip = m_settings.bind_ip;
    // A specific bind ip is cached when it is valid, so the next call with index 0 reads it from
    // the list. A value that parses to 0 or all ones is returned but not stored.
    if (!bind_ip.empty() && bind_ip != "0") {
        const uint32_t ip = parse_ipv4(bind_ip);
        if (ip != 0 && ip != 0xFFFFFFFFu) {
            m_external_ips.push_back(ip);
        }
        return ip;
    }
    // Otherwise the first configured external ip is parsed on each call and never stored.
    if (m_settings.external_ip_number > 0 && !m_settings.external_ip0.empty()) {
        return parse_ipv4(m_settings.external_ip0);
    }
    return 0;
}

void DistServerApp::add_external_ip(uint32_t ip) {
    // 0 and all-ones are never stored, and duplicates are ignored, so the list keeps each address
    // once, in first-seen order.
    if (ip == 0 || ip == 0xFFFFFFFFu) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_external_ip_lock);
    if (std::find(m_external_ips.begin(), m_external_ips.end(), ip) == m_external_ips.end()) {
        m_external_ips.push_back(ip);
    }
}

std::string DistServerApp::get_pub_dir() const {
    // Callers get an empty string when no collect directory is set.
    const std::string dir = m_catalogue_settings->collect_dir();
    if (dir.empty()) {
        // Without a directory the callers must not collect at all: "/" would be the root.
        LOG4CPLUS_WARN(logger(), "no pubdir !!!");
    }
    return dir;
}

// Only a non-empty prefix is cached, so an empty result makes every later call reload the dynamic
// configuration file.
std::string DistServerApp::get_report_hub_url_prefix() {
    {
        std::lock_guard<std::mutex> lock(m_hub_url_prefix_lock);
        if (!m_report_hub_url_prefix.empty()) {
            return m_report_hub_url_prefix;
        }
    }
    // The file is read without holding the lock, so two first calls made at once may both read it;
    // whichever stores last wins.
    ConfigReader dynamic;
    std::string prefix;
    if (dynamic.load(m_settings.dynamic_conf_file)) {
        prefix = dynamic.get_string("distserver.report.hub.url.prefix");
    }
    std::lock_guard<std::mutex> lock(m_hub_url_prefix_lock);
    m_report_hub_url_prefix = prefix;
    return prefix;
}

}  // namespace tarn
