/*
 * Drives the ping thread: settings come from configuration, the local address is found once at
 * start, and a single encoded PING is then sent over one UDP socket every interval. Every third
 * pass also walks a catalogue snapshot and sends one tracker datagram per file that passes the
 * reporting rules. send_datagram only accepts dotted IPv4 addresses, and the ping and tracker
 * endpoints are re-resolved about once an hour from inside the loop.
 */
#include "distserver/hub/PingThread.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/AppClock.h"
#include "common/ByteBuffer.h"
#include "common/ConfigReader.h"
#include "common/Logging.h"
#include "common/SocketIo.h"
#include "common/UniqueFd.h"
#include "distserver/hub/HubSharedSettings.h"
#include "distserver/hub/HubSocket.h"
#include "p2pcommand/P2PCommandPing.h"
#include "p2scommand/P2SCommand.h"

TARN_CLASS_LOGGER(PingThread)

namespace tarn {

namespace {

// Port used for both the ping server and the tracker when configuration names none.
constexpr int32_t kDefaultPort = 3076;
// Used when the configured interval is below 1, so the loop never waits zero seconds.
constexpr int32_t kFallbackIntervalSeconds = 300;
constexpr uint32_t kPingBufferSize = 1024;

}  // namespace

// Only the protocol version, interval and the two endpoints come from the ping keys; the rest is
// copied from the shared hub settings.
PingSettings PingSettings::from_config(const ConfigReader& config,
                                       const HubSharedSettings& shared) {
    PingSettings s;
    s.ping_protocol_version = config.get_int("distserver.ping.protocol.version", 49);
    s.upload_port = shared.upload_port;
    s.product_version = shared.product_version();
    s.product_flag = shared.product_flag;
    s.report_complete_files = shared.report_tracker_complete_file;
    s.ping_interval_seconds = config.get_int("distserver.ping.intervals", 120);
    s.ping_server = HubEndpoint::from_config(config, "distserver.ping.server", "127.0.0.1",
                                             "distserver.ping.server.port", kDefaultPort);
    s.tracker = HubEndpoint::from_config(config, "distserver.tracker.server", "127.0.0.1",
                                         "distserver.tracker.server.port", kDefaultPort);
    s.hub = shared.hub;
    s.allow_report_vod_resource = shared.allow_report_vod_resource;
    return s;
}

// The writer is bounded to encoded_length() rather than the caller's capacity, so a write that
// would go past it fails and encode returns false; on success length is set from the writer's
// position, not from encoded_length().
bool TrackerReport::encode(uint8_t* buffer, uint32_t& length) const {
    if (buffer == nullptr || length < encoded_length())
        return false;
    ByteBuffer out(buffer, static_cast<int32_t>(encoded_length()));
    const bool ok = out.write_u32(52) && out.write_u32(sequence) && out.write_u8(17) &&
                    out.write_u32(0) && out.write_u8(1) &&
                    out.write_bytes_with_length(cid.data(), static_cast<int32_t>(cid.size())) &&
                    out.write_u64(file_size) && out.write_string(peer_id) &&
                    out.write_bytes(&local_ip, 4) && out.write_u16(upload_port) &&
                    out.write_u8(1) && out.write_u32(0) && out.write_u8(50) &&
                    out.write_u32(0xF0F0F0F0u) && out.write_u32(0) && out.write_u8(26) &&
                    out.write_u32(product_version);
    if (!ok)
        return false;
    length = static_cast<uint32_t>(out.position());
    return true;
}

PingThread::PingThread(PingSettings settings, HubContext context)
    : PingThread(std::move(settings), std::move(context), Timeouts()) {}

PingThread::PingThread(PingSettings settings, HubContext context, Timeouts timeouts)
    : m_settings(std::move(settings)), m_context(std::move(context)), m_timeouts(timeouts) {}

// Examples: 1500 peers on a 50 MiB file fails the 100 MiB rule; 1500 peers on 200 MiB passes; a 10
// MiB file is reported with 400 peers but not with 600; above 2000 peers nothing is reported.
bool PingThread::is_worth_reporting(int32_t peer_count, uint64_t file_size) {
    if (peer_count > 2000)
        return false;
    if (file_size < 104857600ull && peer_count > 1000)
        return false;
    // Files of 20 MiB and more (4 GiB and more included) still want sources up to the limits
    // above; smaller ones only while few peers have them.
    if (file_size >= 20971520ull)
        return true;
    return peer_count <= 500;
}

int32_t PingThread::interval_seconds() const {
    return m_settings.ping_interval_seconds < 1 ? kFallbackIntervalSeconds
                                                : m_settings.ping_interval_seconds;
}

// Returns true once connected even when the local address reads as 0; then nothing is noted and
// m_local_ip becomes 0.
bool PingThread::fetch_internal_ip() {
    const uint32_t known = m_context.first_external_ip();
    if (known != 0) {
        m_local_ip = known;
        return true;
    }
    HubEndpoint& hub = m_settings.hub;
    if (!hub.resolve()) {
        LOG4CPLUS_WARN(logger(), "hub server ip not specified, cannot fetch internal ip.");
        return false;
    }
    HubSocket socket;
    if (!socket.connect(hub.address, hub.port, m_timeouts.connect_ms)) {
        LOG4CPLUS_WARN(logger(),
                       "connect() return -1, server=" << hub.address << ", errno=" << errno);
        return false;
    }
    const uint32_t ip = local_address_of(socket.fd());
    if (ip != 0) {
        m_context.note_external_ip(ip);
        LOG4CPLUS_INFO(logger(), "fetched internal ip is " << ip_to_string(ip));
    }
    m_local_ip = ip;
    return true;
}

// run() calls this once after fetching, so the ping carries the address known then; a failed
// encode gives an empty vector.
std::vector<uint8_t> PingThread::encode_ping() const {
    P2PCommandPing ping;
    ping.set_header(static_cast<uint32_t>(m_settings.ping_protocol_version), 0);
    ping.m_peerid = m_context.peer_id;
    ping.m_local_ip = m_local_ip;
    ping.m_upload_port = m_settings.upload_port;
    ping.m_product_flag = m_settings.product_flag;
    ping.m_product_version = m_settings.product_version;
    std::vector<uint8_t> buffer(kPingBufferSize);
    uint32_t length = kPingBufferSize;
    if (!ping.encode(buffer.data(), length))
        return {};
    buffer.resize(length);
    return buffer;
}

// No name lookup here: a port of 0 or an address that is not a dotted IPv4 literal fails with
// EDESTADDRREQ before anything is sent.
ssize_t PingThread::send_datagram(int fd, const HubEndpoint& to, const void* data, size_t length) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(to.port);
    if (to.port == 0 || ::inet_pton(AF_INET, to.address.c_str(), &addr.sin_addr) != 1) {
        errno = EDESTADDRREQ;
        return -1;
    }
    return ::sendto(fd, data, length, 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

void PingThread::send_cycle(int fd, const std::vector<uint8_t>& ping) {
    LOG4CPLUS_DEBUG(logger(), "send ping command to ping server now.");
    // This return also skips the m_cycle step, so the tracker pass is counted only on passes that
    // send.
    if (m_settings.allow_report_vod_resource != 0) {
        LOG4CPLUS_DEBUG(logger(),
                        "because allow report vod resource conf is not 0, so  not send "
                        "to ping server!!!");
        return;
    }
    const ssize_t sent = send_datagram(fd, m_settings.ping_server, ping.data(), ping.size());
    if (sent < 0) {
        LOG4CPLUS_WARN(logger(), "failed to send ping command to ping server #"
                                     << m_settings.ping_server.address << ", errno=" << errno);
    } else {
        LOG4CPLUS_INFO(logger(), "total " << sent << " bytes sent to ping server #"
                                          << m_settings.ping_server.address);
    }
    // With the default 120 s interval the tracker is announced on the first pass and about every
    // 360 s after.
    if (m_cycle == 0) {
        LOG4CPLUS_DEBUG(logger(),
                        "because allow report vod resource conf is 0, so  report to track!!!");
        report_to_tracker(fd);
    }
    m_cycle = (m_cycle + 1) % 3;
}

void PingThread::report_to_tracker(int fd) {
    if (fd < 0)
        return;
    // Uses the context's first external address rather than m_local_ip, so nothing is announced
    // until one is known.
    const uint32_t local_ip = m_context.first_external_ip();
    if (local_ip == 0)
        return;
    const std::vector<HubFileEntry> files = CatalogueSnapshot::take(m_context.catalogue);
    if (files.empty())
        return;
    TrackerReport report;
    report.peer_id = m_context.peer_id;
    report.local_ip = local_ip;
    report.upload_port = m_settings.upload_port;
    report.product_version = m_settings.product_version;
    const HubEndpoint& tracker = m_settings.tracker;
    uint8_t buffer[TrackerReport::kBufferSize];
    for (const HubFileEntry& file : files) {
        // Complete files are announced only when report_complete_files is set; part files always
        // are.
        if (!m_settings.report_complete_files && !file.is_part_file)
            continue;
        if (!is_worth_reporting(file)) {
            LOG4CPLUS_WARN(logger(), "peer-rc for seedfile "
                                         << file.path
                                         << " is enough, so not report it to tracker.");
            continue;
        }
        report.cid = file.cid;
        report.file_size = file.file_size;
        // Each datagram takes a fresh sequence; a file whose report does not fit the buffer is
        // skipped without a log.
        report.sequence = P2SCommand::next_sequence();
        uint32_t length = sizeof buffer;
        if (!report.encode(buffer, length))
            continue;
        const ssize_t sent = send_datagram(fd, tracker, buffer, length);
        if (sent < 0) {
            LOG4CPLUS_WARN(logger(), "failed to send query command to tracker #"
                                         << tracker.address << ", errno=" << errno);
        } else {
            LOG4CPLUS_INFO(logger(),
                           "total " << sent << " bytes sent to tracker #" << tracker.address);
        }
        // Logged whether or not the send succeeded.
        LOG4CPLUS_INFO(logger(), "peer-rc for seedfile " << file.path << " report it to tracker.");
    }
}

void PingThread::run() {
    LOG4CPLUS_INFO(logger(),
                   "Ping thread started now, local peerid is [" << m_context.peer_id << "].");
    bool fetched = false;
    // Up to three attempts, ending early on success or a stop request; the thread carries on even
    // when all of them fail.
    for (int attempt = 0; attempt < kFetchAttempts && !fetched && !stop_requested(); ++attempt)
        fetched = fetch_internal_ip();
    if (!fetched)
        LOG4CPLUS_ERROR(logger(), "failed to fetch internal ip,");
    const std::vector<uint8_t> ping = encode_ping();
    LOG4CPLUS_INFO(logger(), "encoded length of ping command is " << ping.size());
    // UniqueFd closes the socket when run() returns.
    const UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        LOG4CPLUS_WARN(logger(), "can not create ping socket fd, errno=" << errno);
        return;
    }
    int64_t last_resolve = m_context.clock.steady_seconds();
    for (;;) {
        // Sends before waiting, so the first ping and tracker pass go out at once; wait_stop
        // returning true ends the loop, and it waits the interval in milliseconds, e.g. 300 s
        // becomes 300000.
        send_cycle(fd.get(), ping);
        if (wait_stop(static_cast<uint32_t>(interval_seconds()) * 1000u))
            break;
        const int64_t now = m_context.clock.steady_seconds();
        // Re-resolution happens only after a wait and once more than 3600 s have passed, so at
        // most once per pass.
        if (now - last_resolve > kResolveIntervalSeconds) {
            m_settings.ping_server.resolve();
            m_settings.tracker.resolve();
            last_resolve = now;
        }
    }
    LOG4CPLUS_WARN(logger(), "Ping thread stopped!");
}

}  // namespace tarn
