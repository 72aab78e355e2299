#pragma once
// Settings that more than one hub thread, or the application besides a hub thread, uses. Each
// key is read once: the hub's own keys by from_config, the others by the part of the server that
// owns them, which the application copies in at start-up.
#include <cstdint>
#include <optional>
#include <string>

#include "distserver/hub/HubEndpoint.h"

namespace tarn {

class ConfigReader;

// The hub this server reports to and learns its own address through.
constexpr const char* kHubServerKey = "distserver.hub.server";
constexpr const char* kHubServerPortKey = "distserver.hub.server.port";
constexpr const char* kDefaultHubHost = "127.0.0.1";
constexpr int32_t kDefaultHubPort = 3076;

// distserver.stat.hub when it is not configured.
constexpr const char* kDefaultStatHubHost = "127.0.0.1";

struct HubSharedSettings {
    uint16_t upload_port = 8000;  // distserver.upload.server.port
    uint16_t product_major_version = 5;
    uint16_t product_build_number = 241;
    uint32_t product_flag = 4;                  // distserver.client.product.flag
    bool report_tracker_complete_file = false;  // distserver.report.tracker.complete.file
    std::string system_file_path = "../sysfile/";
    std::string vodurl_host;      // empty: the first external address
    bool only_media_file = true;  // distserver.load.only.media.file
    // distserver.report.hub.url.prefix of the root publishing settings file.
    std::string hub_url_prefix;
    int32_t record_file_stat_policy = 1;  // distserver.record.file.stat.policy
    std::string server_id_key;            // distserver.server.id.key

    // The hub's own keys that several of its threads read.
    HubEndpoint hub;                         // distserver.hub.server, distserver.hub.server.port
    int32_t allow_report_vod_resource = 0;   // distserver.allow.report.vod.resource
    int32_t reportrc_interval_minutes = 60;  // distserver.reportrc.interval.minutes
    // distserver.cid.downtimes.action.queue.empty.waitms: both stat-hub queues, and the
    // application's liveness check of the CID down-times handler.
    int32_t stathub_queue_wait_ms = 3000;
    HubEndpoint stat_hub;  // distserver.stat.hub, distserver.stat.hub.port
    // distserver.query.online.peerrc.count.enabled; empty when the key is absent.
    std::optional<int32_t> peerrc_count_enabled;

    // Reads the hub's own keys above; the other fields keep their defaults.
    static HubSharedSettings from_config(const ConfigReader& config);

    // major << 16 | build: 0x000500F1 for 5 and 241.
    uint32_t product_version() const {
        return static_cast<uint32_t>(product_major_version) << 16 | product_build_number;
    }
};

}  // namespace tarn
