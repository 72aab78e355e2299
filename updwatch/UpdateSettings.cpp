/*
 * Builds the settings from the configuration and resolves the server name once, so that later
 * queries use that address.
 */
#include "updwatch/UpdateSettings.h"

#include "common/SocketIo.h"
#include "updwatch/UpdConfig.h"

namespace tarn {

UpdateSettings UpdateSettings::from_config(const UpdConfig& config) {
    UpdateSettings s;
    s.server_host = config.get_string(kServerKey, kDefaultServer);
    s.server_address = resolve_host(s.server_host);
    s.server_port = static_cast<uint16_t>(config.get_int(kServerPortKey, kDefaultPort));
    s.query_interval = config.get_int(kIntervalKey, kDefaultInterval);
    const int32_t limit = config.get_int(kTimeLimitKey, kDefaultTimeLimit);
    s.download_time_limit = static_cast<uint32_t>(limit > 0 ? limit : kDefaultTimeLimit);
    s.download_ca_file = config.get_string(kCaFileKey, "");
    s.signing_key_file = config.get_string(kSigningKeyKey, kDefaultSigningKey);
    // A key that is present but empty also gives the default file, not an empty path.
    if (s.signing_key_file.empty())
        s.signing_key_file = kDefaultSigningKey;
    return s;
}

}  // namespace tarn
