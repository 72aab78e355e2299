#pragma once
// The update monitor's settings, read once when the service starts from ../conf/adminsvr.conf.
#include <cstdint>
#include <string>

namespace tarn {

class UpdConfig;

struct UpdateSettings {
    static constexpr const char* kServerKey = "admin.monitor";
    static constexpr const char* kServerPortKey = "admin.monitor.port";
    static constexpr const char* kIntervalKey = "admin.query.interval";
    static constexpr const char* kTimeLimitKey = "admin.download.time.limit";
    static constexpr const char* kCaFileKey = "admin.download.ca.file";
    static constexpr const char* kSigningKeyKey = "admin.download.signing.key";
    // Installed with the programs, in bin/.
    static constexpr const char* kDefaultSigningKey = "update-signing-key.pem";
    // An update server nobody configured is looked for on this machine only.
    static constexpr const char* kDefaultServer = "127.0.0.1";
    static constexpr int32_t kDefaultPort = 20001;
    static constexpr int32_t kDefaultInterval = 3600;
    static constexpr int32_t kDefaultTimeLimit = 3600;

    // As configured, and resolved once to a dotted address (empty when it does not resolve).
    std::string server_host = kDefaultServer;
    std::string server_address;
    uint16_t server_port = kDefaultPort;
    // Seconds between two version queries.
    int32_t query_interval = kDefaultInterval;
    // Seconds a download may take; the default when the setting is 0 or negative.
    uint32_t download_time_limit = kDefaultTimeLimit;
    // PEM file of the authorities an https download trusts; empty: the system's store.
    std::string download_ca_file;
    // PEM file of the Ed25519 public key installers must be signed with, relative to the
    // program's directory unless absolute. When the file does not exist installers are run
    // unsigned.
    std::string signing_key_file = kDefaultSigningKey;

    // Reads the keys above and resolves the server.
    static UpdateSettings from_config(const UpdConfig& config);
};

}  // namespace tarn
