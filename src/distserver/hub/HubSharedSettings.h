#pragma once
// Settings the hub threads use but other parts of the server own and read from the
// configuration (each key is read in one place); the application copies them in at start-up.
#include <cstdint>
#include <string>

namespace tarn {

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

    // major << 16 | build: 0x000500F1 for 5 and 241.
    uint32_t product_version() const {
        return static_cast<uint32_t>(product_major_version) << 16 | product_build_number;
    }
};

}  // namespace tarn
