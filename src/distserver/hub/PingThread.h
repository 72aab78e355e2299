#pragma once
// Keeps this server visible to the network: every interval a PING datagram to the ping server,
// and every third time a datagram per seed file that still needs sources to the tracker. Nothing
// comes back. At start the thread also finds the local address the server reports.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/SDThread.h"
#include "distserver/hub/CatalogueSnapshot.h"
#include "distserver/hub/HubContext.h"
#include "distserver/hub/HubEndpoint.h"

namespace tarn {

class ConfigReader;
struct HubSharedSettings;

struct PingSettings {
    int32_t ping_protocol_version = 49;
    uint16_t upload_port = 8000;
    uint32_t product_version = 0x000500F1;  // major << 16 | build
    uint32_t product_flag = 4;
    int32_t ping_interval_seconds = 120;  // below 1: 300
    HubEndpoint ping_server;
    HubEndpoint tracker;
    // The hub whose connection shows the local address, when no external address is known.
    HubEndpoint hub;
    // Announce complete files to the tracker too, not only part files.
    bool report_complete_files = false;
    // Non-zero: nothing at all is sent.
    int32_t allow_report_vod_resource = 0;

    static PingSettings from_config(const ConfigReader& config, const HubSharedSettings& shared);
};

// The tracker datagram for one file: 75 bytes plus the peer id, little-endian.
struct TrackerReport {
    static constexpr uint32_t kBufferSize = 1024;

    std::string peer_id;
    uint32_t local_ip = 0;  // network byte order, written as it is stored
    uint16_t upload_port = 0;
    uint32_t product_version = 0;
    uint32_t sequence = 0;
    ContentId cid{};
    uint64_t file_size = 0;

    uint32_t encoded_length() const { return 75 + static_cast<uint32_t>(peer_id.size()); }
    // `length` holds the capacity on entry and the bytes written on success; false when the
    // datagram does not fit.
    bool encode(uint8_t* buffer, uint32_t& length) const;
};

class PingThread : public SDThread {
public:
    static constexpr int kFetchAttempts = 3;
    static constexpr int64_t kResolveIntervalSeconds = 3600;

    struct Timeouts {
        int connect_ms = 5000;  // each attempt to reach the hub for the local address
    };

    PingThread(PingSettings settings, HubContext context);
    PingThread(PingSettings settings, HubContext context, Timeouts timeouts);
    // Owners request_stop() and join() the thread first.
    ~PingThread() override = default;

    // Tracker rules: files with plenty of sources are left out.
    static bool is_worth_reporting(int32_t peer_count, uint64_t file_size);
    static bool is_worth_reporting(const HubFileEntry& file) {
        return is_worth_reporting(file.peer_count, file.file_size);
    }

    // The local address: entry 0 of the external list when there is one, else the local end of
    // a connection to the hub (then added to the list). False when neither can be had.
    bool fetch_internal_ip();
    uint32_t local_ip() const { return m_local_ip; }

    // The PING datagram, from the local address found so far.
    std::vector<uint8_t> encode_ping() const;
    // One pass of the loop on a UDP socket: the ping, and on every third pass (the first
    // included) the tracker announcements.
    void send_cycle(int fd, const std::vector<uint8_t>& ping);
    void report_to_tracker(int fd);

    // The interval the loop waits, in seconds.
    int32_t interval_seconds() const;
    const PingSettings& settings() const { return m_settings; }

protected:
    void run() override;

private:
    // sendto a dotted address; the byte count, or -1 with errno set.
    static ssize_t send_datagram(int fd, const HubEndpoint& to, const void* data, size_t length);

    // Settings and context are used by the thread only, once it runs.
    PingSettings m_settings;
    const HubContext m_context;
    const Timeouts m_timeouts;
    uint32_t m_local_ip = 0;
    int m_cycle = 0;  // 0, 1, 2: the tracker is announced on 0
};

}  // namespace tarn
