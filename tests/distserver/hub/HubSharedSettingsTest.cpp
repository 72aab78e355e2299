#include "distserver/hub/HubSharedSettings.h"

#include <gtest/gtest.h>

#include <string>

#include "common/ConfigReader.h"
#include "distserver/hub/CIDDownTimesHandler.h"
#include "distserver/hub/QueryPeerRcCountHandler.h"

namespace tarn {
namespace {

// The peer-count switch is read once for both stat-hub handlers, which keep their own written
// defaults when it is absent; the queue wait and the statistics hub reach both from that read.
TEST(HubSharedSettingsTest, StatHubHandlersShareOneReadAndKeepTheirOwnDefaults) {
    struct Case {
        const char* text;
        bool query_enabled;
        bool cid_downtimes_runs;
    };
    const Case cases[] = {
        {"", false, true},
        {"distserver.query.online.peerrc.count.enabled=1\n", true, true},
        {"distserver.query.online.peerrc.count.enabled=0\n", false, false},
        {"distserver.query.online.peerrc.count.enabled=\n", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ConfigReader config;
        config.parse(std::string(c.text) +
                     "distserver.cid.downtimes.action.queue.empty.waitms=70\n"
                     "distserver.stat.hub=127.0.0.9\n"
                     "distserver.stat.hub.port=4000\n");
        const HubSharedSettings shared = HubSharedSettings::from_config(config);
        const QueryPeerRcCountSettings query =
            QueryPeerRcCountSettings::from_config(config, shared);
        const CIDDownTimesSettings cid = CIDDownTimesSettings::from_config(config, shared);
        EXPECT_EQ(c.query_enabled, query.enabled);
        EXPECT_EQ(c.cid_downtimes_runs, cid.runs());
        EXPECT_EQ(70, query.queue_wait_ms);
        EXPECT_EQ(70, cid.queue_wait_ms);
        EXPECT_EQ("127.0.0.9", query.stat_hub.address);
        EXPECT_EQ(4000, query.stat_hub.port);
        EXPECT_EQ("127.0.0.9", cid.stat_hub.address);
    }
}

}  // namespace
}  // namespace tarn
