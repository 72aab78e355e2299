#include "distserver/hub/HubSharedSettings.h"

#include "common/ConfigReader.h"

namespace tarn {

HubSharedSettings HubSharedSettings::from_config(const ConfigReader& config) {
    HubSharedSettings s;
    s.hub = HubEndpoint::from_config(config, kHubServerKey, kDefaultHubHost, kHubServerPortKey,
                                     kDefaultHubPort);
    s.allow_report_vod_resource = config.get_int("distserver.allow.report.vod.resource", 0);
    s.reportrc_interval_minutes = config.get_int("distserver.reportrc.interval.minutes", 60);
    s.stathub_queue_wait_ms =
        config.get_int("distserver.cid.downtimes.action.queue.empty.waitms", 3000);
    s.stat_hub = HubEndpoint::from_config(config, "distserver.stat.hub", kDefaultStatHubHost,
                                          "distserver.stat.hub.port", 3076);
    // The written defaults differ between the two stat-hub handlers: with the key absent the
    // peer-count query is off (its default 0) while the CID down-times handler still runs (its
    // default 1). Read once as absent or its value, each handler applies its own default.
    const char* const peerrc_key = "distserver.query.online.peerrc.count.enabled";
    if (config.has(peerrc_key))
        s.peerrc_count_enabled = config.get_int(peerrc_key, 0);
    return s;
}

}  // namespace tarn
