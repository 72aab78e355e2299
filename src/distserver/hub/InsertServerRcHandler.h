#pragma once
// Hands the BCID hub the block identifiers of every seed file, so that peers can check what
// they download from this server: the whole catalogue once when the thread starts, then each
// file the catalogue announces. The BCIDs come from the file's .xcid file, rebuilt first when it
// is missing, corrupt or describes other content.
#include <cstdint>
#include <string>
#include <vector>

#include "common/SDQueue.h"
#include "common/SDThread.h"
#include "distserver/hub/CatalogueSnapshot.h"
#include "distserver/hub/HubContext.h"
#include "distserver/hub/HubEndpoint.h"
#include "distserver/hub/PendingFiles.h"

namespace tarn {

class ConfigReader;
class HubSocket;
struct HubSharedSettings;

struct InsertServerRcSettings {
    bool allowed = false;  // distserver.insert.serverrc.to.hub.allowed is 1
    HubEndpoint hub;
    int32_t queue_capacity = 128;
    std::string system_file_path = "../sysfile/";
    uint32_t product_tag = 0x040500F1;  // 0x04000000 | major << 16 | build
    // The thread runs only when the root publishing settings name the hub URL prefix.
    std::string hub_url_prefix;

    static InsertServerRcSettings from_config(const ConfigReader& config,
                                              const HubSharedSettings& shared);
};

class InsertServerRcHandler : public SDThread {
public:
    static constexpr int kConnectAttempts = 3;
    static constexpr int kSendAttempts = 3;
    static constexpr int64_t kResolveIntervalSeconds = 3600;

    // Bounds on every wait, in milliseconds: a hub that does not answer holds the thread no
    // longer than one exchange, and a stop is seen between exchanges.
    struct Timeouts {
        int connect_ms = 4000;    // each connect attempt
        int exchange_ms = 12000;  // the send and the answer of one attempt, each
        int queue_wait_ms = 3000;
    };

    enum class SendResult {
        sent,             // the hub answered
        skipped,          // nothing (more) to send for this file; the connection is usable
        connection_lost,  // the connection is gone and could not be made again, or stopping
    };

    InsertServerRcHandler(InsertServerRcSettings settings, HubContext context);
    InsertServerRcHandler(InsertServerRcSettings settings, HubContext context, Timeouts timeouts);
    // Owners request_stop() and join() the thread first.
    ~InsertServerRcHandler() override = default;

    // Queues a file that entered the catalogue. False when insertion is not allowed (nobody
    // would send it) or the queue is full. Any thread.
    bool add_file(const HubFileEntry& file);
    // The file left the catalogue: what is queued for it is dropped. Any thread.
    void remove_file(uint64_t file_size, const uint8_t* cid);

    // Every catalogue file over one connection.
    void insert_all_seedfiles();
    // One file on a connection of its own; true when the hub answered.
    bool insert_one(const HubFileEntry& file);
    // One INSERTBCID for the file; an exchange without answer is tried again on a new
    // connection, three attempts in all.
    SendResult send_bcids(HubSocket& socket, const HubFileEntry& file);
    // The file's BCIDs (20 bytes each, in block order), from its .xcid file or, when that is
    // missing, corrupt or of other content, computed afresh and saved. False (logged) when the
    // file cannot be hashed or no longer matches its catalogue identifiers.
    bool load_bcids(const HubFileEntry& file, std::vector<uint8_t>& bcids) const;
    bool connect_hub(HubSocket& socket);

    std::string xcid_path(const HubFileEntry& file) const;
    int queue_size() const { return m_queue.size(); }
    const InsertServerRcSettings& settings() const { return m_settings; }

protected:
    void run() override;
    void wake_for_stop() override { m_queue.release_consumers(); }

private:
    bool rebuild_xcid(const HubFileEntry& file, const std::string& xcid,
                      std::vector<uint8_t>& bcids) const;

    // Settings are changed (re-resolved) by the thread only.
    InsertServerRcSettings m_settings;
    const HubContext m_context;
    const Timeouts m_timeouts;
    // Files copied in by the producers and out by this thread.
    SDQueue<HubFileEntry> m_queue;
    PendingFiles m_pending;
};

}  // namespace tarn
