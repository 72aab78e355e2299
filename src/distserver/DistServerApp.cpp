/*
 * Implements the process-wide application object. It reads the main configuration into start-up
 * fields, builds the listening sockets and the loopback notification pipe, owns the main-thread
 * event handlers and the event server, and answers setting lookups for other modules. The socket
 * and handler set-up read ports, the bind address and the overmax sleep interval from m_config, so
 * they see configured values only after load_config has run. Settings not read at start-up are
 * fetched on first call and kept in atomic slots or lock-guarded strings. The external IP list,
 * the clock, the speed level and the notify write end are shared with other threads and guarded by
 * their own mutex or atomic.
 */
#include "distserver/DistServerApp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/Logging.h"
#include "common/Utility.h"
#include "distserver/AcceptCloseHandler.h"
#include "distserver/ConnectResultNotify.h"
#include "distserver/P2PEventHandler.h"
#include "distserver/P2PSessionManager.h"
#include "distserver/PipeResultEvent.h"
#include "distserver/TimeUpdateHandler.h"
#include "distserver/UploadServerMonitor.h"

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
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Resetting to -1 makes a second call a no-op, so the destructor can close every descriptor
// whether or not it was ever opened or already handed over.
void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// A TCP socket for a listener, address reusable; -1 (logged) on failure.
int new_server_socket(const std::string& name, bool blocking) {
    // SOCK_CLOEXEC keeps the listener from being inherited by any process started with exec.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        LOG4CPLUS_ERROR(logger(), "create " << name << " server socket failed.");
        return -1;
    }
    if (!blocking && !set_nonblocking(s)) {
        LOG4CPLUS_ERROR(logger(), "set " << name << " server socket nonblock failed");
        ::close(s);
        return -1;
    }
    int one = 1;
    if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        LOG4CPLUS_ERROR(logger(), "set socket SO_REUSEADDR option failed, errno is " << errno);
        ::close(s);
        return -1;
    }
    return s;
}

// Starts listening on a bound socket; closes it on failure.
bool start_listening(int s, int port, const std::string& name) {
    if (::listen(s, SOMAXCONN) != 0) {
        LOG4CPLUS_ERROR(logger(), "Cannot listen on port " << port << " and errno is " << errno);
        ::close(s);
        return false;
    }
    LOG4CPLUS_INFO(logger(), name << " server is listening on port " << port);
    return true;
}

// Returns the first non-empty piece of a ';' separated list, e.g. ";;/data/a;/data/b" gives
// "/data/a"; an empty or all-separator list gives an empty string.
std::string first_list_entry(const std::string& list) {
    for (const std::string& entry : split(list, ";")) {
        if (!entry.empty()) {
            return entry;
        }
    }
    return std::string();
}

}  // namespace

DistServerApp& DistServerApp::get_instance() {
    static DistServerApp* instance = new DistServerApp();
    return *instance;
}

DistServerApp::DistServerApp() : m_current_time(std::time(nullptr)) {}

// Handlers are released before any socket is closed, and each descriptor is closed at most once
// through close_fd.
DistServerApp::~DistServerApp() {
    release_event_handlers();
    close_fd(m_upload_listen_fd);
    close_fd(m_admin_listen_fd);
    close_fd(m_c2s_listen_fd);
    close_fd(m_notify_pipe_fds[0]);
    close_fd(m_notify_pipe_fds[1]);
}

bool DistServerApp::load_config() {
    // With no file name, the start-up fields and the publish server list keep whatever values they
    // already hold.
    if (m_config_file_name.empty()) {
        LOG4CPLUS_WARN(logger(), "Application config file not specified!!");
        return false;
    }
    const bool loaded = m_config.load(m_config_file_name);

    // The start-up fields take their defaults even when the file is missing.
    m_gui_version =
        static_cast<uint32_t>(m_config.get_int("distserver.davariredud.gui.version", 0));
    m_gui_version_policy =
        static_cast<uint32_t>(m_config.get_int("distserver.davariredud.gui.version.policy", 0));
    m_web_version =
        static_cast<uint32_t>(m_config.get_int("distserver.davariredud.web.version", 0));
    m_web_version_policy =
        static_cast<uint32_t>(m_config.get_int("distserver.davariredud.web.version.policy", 0));
    m_finishing_total_upload_file = m_config.get_string("distserver.finishing.total.upload.file");
    m_ignore_nocid_sessions =
        m_config.get_int("distserver.p2psession.log.ignore.nocid.sessions", 1);
    m_report_tracker_complete_file = m_config.get_int("distserver.report.tracker.complete.file", 0);
    m_only_upload_slow_peers =
        m_config.get_int("distserver.upload.policy.only.upload.slow.peers", 0);
    m_slow_peers_speed_diff_kb =
        m_config.get_int("distserver.upload.policy.slow.peers.speed.diff.kb", 60);

    m_pub_servers.clear();
    // Publish servers are numbered from 0. With a count of 2, the keys read are
    // distserver.pub.server.0.ip/.port and distserver.pub.server.1.ip/.port. An entry whose keys
    // are missing is still added, with an empty ip and port 0.
    const int pub_servers = m_config.get_int("distserver.pub.server.number", 0);
    LOG4CPLUS_DEBUG(logger(), " pubsvr_num " << pub_servers);
    for (int i = 0; i < pub_servers; ++i) {
        const std::string prefix = "distserver.pub.server." + std::to_string(i);
        PubServerAddr addr;
        addr.m_ip = m_config.get_string(prefix + ".ip", std::string());
        addr.m_port = m_config.get_int(prefix + ".port", 0);
        LOG4CPLUS_DEBUG(logger(), " addr.m_ip (" << i << ") = " << addr.m_ip);
        LOG4CPLUS_DEBUG(logger(), " addr.m_port (" << i << ") = " << addr.m_port);
        m_pub_servers.push_back(addr);
    }
    // The result reports only whether the file loaded; the fields above are filled from defaults
    // either way.
    return loaded;
}

bool DistServerApp::create_notify_pipe(uint16_t port) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        LOG4CPLUS_ERROR(logger(), "create list socket failed.");
        return false;
    }
    // Lets a restarted server take the port while the previous run's pipe connection is in
    // TIME_WAIT, and a second instance get as far as its own port conflicts; a port somebody
    // listens on is still refused.
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        LOG4CPLUS_ERROR(logger(), "Cannot bind to port " << port << " and errno is " << errno);
        ::close(listener);
        return false;
    }
    LOG4CPLUS_INFO(logger(), "succeed to bind port " << port);
    if (::listen(listener, SOMAXCONN) != 0) {
        LOG4CPLUS_ERROR(logger(), "Cannot listen on port " << port << " and errno is " << errno);
        ::close(listener);
        return false;
    }
    // Reading the bound address back gives the connect below the port actually in use, which
    // differs from `port` when `port` is 0 and the kernel picks one.
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

    // Listening first and connecting afterwards on the same thread leaves no window in which
    // the connection could be attempted before the listener exists.
    int reader = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (reader < 0) {
        LOG4CPLUS_ERROR(logger(), "create m_notify_pipe_fds[0] socket failed.");
        ::close(listener);
        return false;
    }
    // A blocking connect to a listening loopback socket completes once the kernel queues the
    // connection, before accept is called, so one thread can do both halves.
    if (::connect(reader, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        LOG4CPLUS_ERROR(logger(), " m_notify_pipe_fds[0] connect failed.");
        ::close(reader);
        ::close(listener);
        return false;
    }
    // The reader's own local address and port identify our connection among anything else in the
    // accept queue.
    sockaddr_in reader_addr{};
    len = sizeof reader_addr;
    ::getsockname(reader, reinterpret_cast<sockaddr*>(&reader_addr), &len);

    // Any local process may connect to the port meanwhile; the write end carries records that
    // hand over pointers, so only our own connection may become it.
    int writer = -1;
    // At most 16 accepts are tried. Interrupted or aborted accepts and refused foreign connections
    // each use up an attempt, so a crowded queue ends in failure instead of a loop.
    for (int attempt = 0; attempt < 16 && writer < 0; ++attempt) {
        sockaddr_in peer{};
        socklen_t peer_len = sizeof peer;
        int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            LOG4CPLUS_ERROR(logger(),
                            "Cannot accept socket from  " << listener << " and errno is " << errno);
            break;
        }
        if (peer.sin_port == reader_addr.sin_port &&
            peer.sin_addr.s_addr == reader_addr.sin_addr.s_addr) {
            writer = fd;
        } else {
            LOG4CPLUS_WARN(logger(), "notification pipe: refused a connection from "
                                         << ip_to_string(peer.sin_addr.s_addr) << ":"
                                         << ntohs(peer.sin_port));
            ::close(fd);
        }
    }
    ::close(listener);
    // The listener is already closed here, so on failure nothing of this call stays open and any
    // previous pair is kept untouched.
    if (writer < 0) {
        LOG4CPLUS_ERROR(logger(), " m_notify_pipe_fds[1] return socket false.");
        ::close(reader);
        return false;
    }
    // Records are small and written whole; send each one at once.
    ::setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The old pair is replaced only after a new pair is complete, so a repeated call swaps
    // descriptors without a moment with none.
    close_fd(m_notify_pipe_fds[0]);
    close_fd(m_notify_pipe_fds[1]);
    m_notify_pipe_fds[0] = reader;
    m_notify_pipe_fds[1] = writer;
    return true;
}

int64_t DistServerApp::write_notify_record(const void* data, size_t len) {
    std::lock_guard<std::mutex> lock(m_notify_write_lock);
    // Before create_notify_pipe succeeds, the write end is -1 and callers get -1 without a send.
    if (m_notify_pipe_fds[1] < 0) {
        return -1;
    }
    return send_all(m_notify_pipe_fds[1], data, len);
}

bool DistServerApp::init_listen_socket(int& fd, int& port, const char* port_key, int default_port,
                                       const char* kind, bool blocking) {
    const std::string name(kind);
    // A port already set to a positive value is kept; only 0 or a negative value falls back to the
    // configuration key, then to `default_port`.
    if (port <= 0) {
        port = m_config.get_int(port_key, default_port);
    }
    if (port <= 0) {
        LOG4CPLUS_WARN(logger(), name << " server port not specifed in configuration file!!");
        return false;
    }
    const int s = new_server_socket(name, blocking);
    if (s < 0) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // The upload bind address applies to every listener built here, admin included; empty or "0"
    // means all interfaces.
    const std::string bind_ip = m_config.get_string("distserver.upload.server.bind.ip");
    const bool specific = !bind_ip.empty() && bind_ip != "0";
    int bind_result = -1;
    int bind_errno = EINVAL;
    // An unparsable address skips bind entirely; bind_result stays -1 and bind_errno stays EINVAL,
    // so the failure path below logs EINVAL.
    if (specific && ::inet_pton(AF_INET, bind_ip.c_str(), &addr.sin_addr) != 1) {
        LOG4CPLUS_ERROR(logger(), "distserver.upload.server.bind.ip '"
                                      << bind_ip << "' is not an IPv4 address");
    } else {
        bind_result = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // errno is saved right after bind, because the logging below may change it.
        bind_errno = errno;
    }
    if (bind_result != 0) {
        LOG4CPLUS_ERROR(logger(), "Cannot bind to port " << port << " and errno is " << bind_errno);
        const char* hint =
            name == "upload" ? "请重新指定下载绑定端口，谢谢！" : "请重新指定服务绑定端口，谢谢！";
        LOG4CPLUS_ERROR(logger(), hint);
        ::close(s);
        return false;
    }
    // Only the upload listener records a specific bound address; with the wildcard,
    // m_upload_bound_address keeps its previous value.
    if (specific && name == "upload") {
        m_upload_bound_address = addr.sin_addr.s_addr;
    }
    LOG4CPLUS_INFO(logger(), "succeed to bind port " << port);
    if (!start_listening(s, port, name)) {
        return false;
    }
    // The previous listener, if any, is closed only after the new one listens, so a failed re-init
    // leaves the old socket in service.
    close_fd(fd);
    fd = s;
    return true;
}

bool DistServerApp::init_upload_server_socket(bool blocking) {
    return init_listen_socket(m_upload_listen_fd, m_upload_port, "distserver.upload.server.port",
                              8000, "upload", blocking);
}

bool DistServerApp::init_admin_server_socket(bool blocking) {
    return init_listen_socket(m_admin_listen_fd, m_admin_port, "distserver.admin.server.port", 3078,
                              "admin", blocking);
}

bool DistServerApp::init_c2s_server_socket(bool blocking) {
    // The c2s listener ignores configuration: it always binds loopback on kMonitorPort, so only
    // local processes can reach it.
    const int s = new_server_socket("c2s", blocking);
    if (s < 0) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kMonitorPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        LOG4CPLUS_ERROR(logger(),
                        "Cannot bind to port " << kMonitorPort << " and errno is " << errno);
        ::close(s);
        return false;
    }
    LOG4CPLUS_INFO(logger(), "succeed to bind port " << kMonitorPort);
    if (!start_listening(s, kMonitorPort, "c2s")) {
        return false;
    }
    close_fd(m_c2s_listen_fd);
    m_c2s_listen_fd = s;
    return true;
}

void DistServerApp::init_event_handlers() {
    P2PSessionManager& sessions = P2PSessionManager::get_instance();
    // The peer handler is built first because the probe, the upload monitor and the pipe callback
    // all refer to it.
    auto peer_handler =
        std::make_unique<P2PEventHandler>(&m_config, sessions, get_speed_overmax_sleep_ms());
    auto probe = std::make_unique<ConnectResultNotify>(sessions, *peer_handler,
                                                       peer_handler->probe_timeout_ms());
    // The handler and the probe point at each other; both are kept in m_event_handlers, so the
    // pointers live until release_event_handlers clears the map.
    peer_handler->set_connect_notify(probe.get());
    P2PSessionEnv session_env;
    session_env.peers = &sessions;
    m_event_handlers[kUploadServerMonitorId] =
        std::make_unique<UploadServerMonitor>(sessions, *peer_handler, nullptr, session_env);
    auto pipe = std::make_unique<PipeResultEvent>(this);
    pipe->set_sendfile_handler(
        [handler = peer_handler.get()](const SendFileResult& r) { handler->on_sendfile_result(r); });
    m_event_handlers[kP2PEventHandlerId] = std::move(peer_handler);
    m_event_handlers[kConnectResultNotifyId] = std::move(probe);
    m_event_handlers[kTimeUpdateHandlerId] = std::make_unique<TimeUpdateHandler>(this);
    // The other listeners accept and close connections until their session handlers exist.
    m_event_handlers[kAdminServerEventId] = std::make_unique<AcceptCloseHandler>("admin");
    m_event_handlers[kPipeResultEventId] = std::move(pipe);
    m_event_handlers[kMonitorServerEventId] = std::make_unique<AcceptCloseHandler>("c2s");
}

IEventCallback* DistServerApp::get_event_handler(int id) const {
    auto it = m_event_handlers.find(id);
    // Returns null for ids with no handler installed, e.g. kUpdateFileStatusTimerId, which
    // init_event_handlers never fills.
    return it == m_event_handlers.end() ? nullptr : it->second.get();
}

void DistServerApp::release_event_handlers() {
    m_event_handlers.clear();
}

void DistServerApp::set_event_server(std::unique_ptr<IOEventServer> server) {
    m_event_server = std::move(server);
}

uint32_t DistServerApp::get_external_ip(int index) {
    std::lock_guard<std::mutex> lock(m_external_ip_lock);
    const int n = static_cast<int>(m_external_ips.size());
    if (index < 0 || index > n || (index == n && n > 0)) {
        return 0;
    }
    if (index < n) {
        return m_external_ips[index];
    }
    const std::string bind_ip = m_config.get_string("distserver.upload.server.bind.ip", "0");
    if (!bind_ip.empty() && bind_ip != "0") {
        const uint32_t ip = parse_ipv4(bind_ip);
        if (ip != 0 && ip != 0xFFFFFFFFu) {
            m_external_ips.push_back(ip);
        }
        return ip;
    }
    // The configured external.ip.0 value is returned without being cached, so later calls with an
    // empty list read the configuration again.
    if (m_config.get_int("distserver.external.ip.number", 1) > 0) {
        const std::string configured = m_config.get_string("distserver.external.ip.0", "0");
        if (!configured.empty()) {
            return parse_ipv4(configured);
        }
    }
    return 0;
}

void DistServerApp::add_external_ip(uint32_t ip) {
    // 0 and the broadcast address are never stored, and a repeated address is added once, so
    // indices stay stable.
    if (ip == 0 || ip == 0xFFFFFFFFu) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_external_ip_lock);
    if (std::find(m_external_ips.begin(), m_external_ips.end(), ip) == m_external_ips.end()) {
        m_external_ips.push_back(ip);
    }
}

bool DistServerApp::check_client_version(uint32_t version) const {
    // Versions 40000 to 49999 are always refused. From 50000 up the GUI rule applies; below 40000
    // the web rule. Example: GUI policy 2 with m_gui_version 50100 accepts 50200 and refuses
    // 50000. An unknown policy value refuses everything.
    if (version >= 40000 && version < 50000) {
        return false;
    }
    const bool gui = version >= 50000;
    const uint32_t rule = gui ? m_gui_version : m_web_version;
    switch (gui ? m_gui_version_policy : m_web_version_policy) {
        case 0:
            return true;
        case 1:
            return version == rule;
        case 2:
            return version >= rule;
        case 3:
            return version < rule;
        case 4:
            return version <= rule;
        default:
            return false;
    }
}

std::string DistServerApp::get_pub_dir() const {
    std::string dir =
        first_list_entry(m_config.get_string("distserver.seedfile.collect.pub.dir.list"));
    if (dir.empty()) {
        dir = first_list_entry(m_config.get_string("distserver.seedfile.dir.list"));
    }
    if (dir.empty()) {
        // Without a directory the callers must not collect at all: "/" would be the root.
        LOG4CPLUS_WARN(logger(), "no pubdir !!!");
        return dir;
    }
    // Backslashes become slashes and a trailing '/' is added, e.g. "D:\pub" becomes "D:/pub/".
    std::replace(dir.begin(), dir.end(), '\\', '/');
    if (dir.back() != '/') {
        dir += '/';
    }
    return dir;
}

std::string DistServerApp::get_report_hub_url_prefix() {
    {
        std::lock_guard<std::mutex> lock(m_string_cache_lock);
        // Only a non-empty prefix counts as cached, so while the dynamic file yields nothing, each
        // call reads that file again.
        if (!m_report_hub_url_prefix.empty()) {
            return m_report_hub_url_prefix;
        }
    }
    // The file is read without the lock held; two threads may both read it, and the later store
    // wins.
    ConfigReader dynamic;
    std::string prefix;
    if (dynamic.load(
            m_config.get_string("distserver.dynamic.conf.file", "../conf/distfiles.conf"))) {
        prefix = dynamic.get_string("distserver.report.hub.url.prefix");
    }
    std::lock_guard<std::mutex> lock(m_string_cache_lock);
    m_report_hub_url_prefix = prefix;
    return prefix;
}

void DistServerApp::set_speed_level(int level) {
    const int64_t now = get_current_time();
    const int64_t since = now - m_speed_level_changed_at.load();
    // A clock that went backwards counts as a recent change.
    if (level == m_speed_level.load() || since < 61) {
        return;
    }
    m_speed_level = level;
    m_speed_level_changed_at = now;
}

uint32_t DistServerApp::get_product_version() {
    // With the defaults, major 5 and build 241 give (5 << 16) | 241 = 327921.
    return (static_cast<uint32_t>(get_product_major_version()) << 16) | get_product_build_number();
}

int DistServerApp::cached_int(std::atomic<int>& slot, const char* key, int def,
                              bool below_one_unread) {
    int value = slot.load();
    // With `below_one_unread`, a configured 0 or negative value is re-read on every call, since it
    // never leaves the unread range. Concurrent first calls may both read the configuration and
    // store the same value.
    if (below_one_unread ? value < 1 : value == -1) {
        value = m_config.get_int(key, def);
        slot = value;
    }
    return value;
}

std::string DistServerApp::cached_string(std::string& slot, const char* key, const char* def) {
    std::lock_guard<std::mutex> lock(m_string_cache_lock);
    // An empty slot means unread, so a setting whose value is empty, like the default timeout
    // directory, is looked up again on every call.
    if (slot.empty()) {
        slot = m_config.get_string(key, def);
    }
    return slot;
}

int DistServerApp::get_default_url_speed_threshold_kb() {
    return cached_int(m_default_url_speed_threshold_kb, "distserver.default.url.speed.threshold.kb",
                      150);
}
int DistServerApp::get_speed_overmax_sleep_ms() {
    return cached_int(m_speed_overmax_sleep_ms, "distserver.upload.policy.speed.overmax.sleep.ms",
                      50);
}
int DistServerApp::get_total_speed_max_kb() {
    return cached_int(m_total_speed_max_kb, "distserver.upload.policy.total.speed.max.kb", 602400);
}
int DistServerApp::get_max_alloc_times_since_sort() {
    return cached_int(m_max_alloc_times_since_sort,
                      "distserver.upload.policy.max.alloc.times.since.sort", 5);
}
bool DistServerApp::is_check_p2p50_block_range() {
    return cached_int(m_check_p2p50_block_range, "distserver.upload.policy.check.p2p50.block.range",
                      0) != 0;
}
bool DistServerApp::is_send_by_sendfile() {
    return cached_int(m_send_by_sendfile, "distserver.upload.policy.send.by.sendfile", 0) == 1;
}
int DistServerApp::get_max_connections() {
    return cached_int(m_max_connections, "distserver.upload.policy.max.connections", 4000);
}
bool DistServerApp::is_speedup_mode_enabled() {
    return cached_int(m_speedup_mode_enabled, "distserver.upload.policy.speedup.mode.enabled", 1) ==
           1;
}
uint16_t DistServerApp::get_max_refused_times() {
    const int v = cached_int(m_max_refused_times, "distserver.upload.policy.max.refused.times", 3);
    // A configured 0 or negative value is cached as read but reported as 3, e.g. a setting of 0
    // yields 3 refusals.
    return v < 1 ? 3 : static_cast<uint16_t>(v);
}
int DistServerApp::get_client_product_flag() {
    return cached_int(m_client_product_flag, "distserver.client.product.flag", 4, true);
}
bool DistServerApp::is_checkfile_beforesend() {
    return cached_int(m_checkfile_beforesend, "distserver.checkfile.beforesend", 0) != 0;
}
bool DistServerApp::is_pub_hotcid() {
    return cached_int(m_pub_hotcid, "distserver.pub.hotcid", 0) != 0;
}
bool DistServerApp::is_loadseedfile_fromfile() {
    return cached_int(m_loadseedfile_fromfile, "distserver.loadseedfile.fromfile", 0) != 0;
}
int DistServerApp::get_peer_cut_min_time_sec() {
    return cached_int(m_peer_cut_min_time_sec, "distserver.peer.cut.min.time.sec", 30);
}
bool DistServerApp::is_named_bycid() {
    return cached_int(m_named_bycid, "distserver.named.bycid", 0) == 1;
}
bool DistServerApp::is_coll_bystorage() {
    return cached_int(m_coll_bystorage, "distserver.coll.bystorage.flag", 0) == 1;
}
int DistServerApp::get_usedividedir_flag() {
    return cached_int(m_usedividedir_flag, "distserver.usedividedir.flag", 0);
}
int DistServerApp::get_speed_filedir_num() {
    return cached_int(m_speed_filedir_num, "distserver.speed.filedir.num", 50, true);
}
int DistServerApp::get_record_file_stat_policy() {
    return cached_int(m_record_file_stat_policy, "distserver.record.file.stat.policy", 1);
}
uint16_t DistServerApp::get_product_build_number() {
    return static_cast<uint16_t>(
        cached_int(m_product_build_number, "distserver.product.build.number", 241, true));
}
uint16_t DistServerApp::get_product_major_version() {
    return static_cast<uint16_t>(
        cached_int(m_product_major_version, "distserver.product.major.version", 5, true));
}
int DistServerApp::get_upload_unfinished() {
    return cached_int(m_upload_unfinished, "distserver.upload.unfinished", 0);
}
int DistServerApp::get_pubserver_policy() {
    return cached_int(m_pubserver_policy, "distserver.pubserver.policy", 0);
}
std::string DistServerApp::get_timeout_file_dir() {
    return cached_string(m_timeout_file_dir, "distserver.timeout.file.dir", "");
}
std::string DistServerApp::get_repeat_file_dir() {
    return cached_string(m_repeat_file_dir, "distserver.repeat.file.dir", "/data/repeat_file/");
}

}  // namespace tarn
