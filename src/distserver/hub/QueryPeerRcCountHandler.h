#pragma once
// Asks the statistics hub how many online peers hold a file (COUNTPEERRC) and hands the answer
// to the main thread as a peer-count record of the notification pipe; the main thread stores it
// as the file's peer count, which the upload policy and the tracker announcements use.
#include <cstdint>
#include <functional>
#include <string>

#include "common/SDQueue.h"
#include "common/SDThread.h"
#include "distserver/catalogue/SeedFileInfo.h"
#include "distserver/event/PipeWriter.h"
#include "distserver/hub/HubContext.h"
#include "distserver/hub/HubEndpoint.h"

namespace tarn {

class ConfigReader;
struct HubSharedSettings;
class HubSocket;

struct QueryPeerRcCountSettings {
    bool enabled = false;  // distserver.query.online.peerrc.count.enabled is 1
    int32_t queue_capacity = 512;
    int32_t queue_wait_ms = 3000;
    HubEndpoint stat_hub;

    static QueryPeerRcCountSettings from_config(const ConfigReader& config,
                                                const HubSharedSettings& shared);
};

class QueryPeerRcCountHandler : public SDThread {
public:
    static constexpr int kConnectAttempts = 3;
    static constexpr int64_t kResolveIntervalSeconds = 3600;
    static constexpr uint32_t kCountPeerRc = 3;

    // Bounds on the waits for the hub, in milliseconds.
    struct Timeouts {
        int connect_ms = 4000;    // each connect attempt
        int exchange_ms = 12000;  // the command and its answer
    };

    struct CIDDownTimesCmd {
        uint32_t type = kCountPeerRc;
        ContentId cid{};
        uint64_t file_size = 0;
        ContentId gcid{};
    };

    QueryPeerRcCountHandler(QueryPeerRcCountSettings settings, HubContext context, PipeWriter pipe);
    QueryPeerRcCountHandler(QueryPeerRcCountSettings settings, HubContext context, PipeWriter pipe,
                            Timeouts timeouts);
    // Owners request_stop() and join() the thread first.
    ~QueryPeerRcCountHandler() override = default;

    // Queues a count for the file; nothing while the handler is disabled. Any thread.
    bool query_peerrc_count(const uint8_t* cid, const uint8_t* gcid, uint64_t file_size);

    // One count: asks the hub and writes the answer into the pipe. The count, or -1 when the
    // hub could not be asked or did not give one.
    int32_t count_peer_resources(const CIDDownTimesCmd& action);

    int queue_size() const { return m_queue.size(); }
    const QueryPeerRcCountSettings& settings() const { return m_settings; }

protected:
    void run() override;
    void wake_for_stop() override { m_queue.release_consumers(); }

private:
    bool connect_hub(HubSocket& socket);

    // Re-resolved by the thread only.
    QueryPeerRcCountSettings m_settings;
    const HubContext m_context;
    const PipeWriter m_pipe;
    const Timeouts m_timeouts;
    SDQueue<CIDDownTimesCmd> m_queue;
    bool m_local_address_noted = false;  // the thread only
};

}  // namespace tarn
