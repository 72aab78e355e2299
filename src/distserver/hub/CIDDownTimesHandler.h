#pragma once
// Keeps the per-file upload statistics of the catalogue's files: a list of registered files
// (by size and CID), and for every query of a registered file a line in the day's statistics
// file and a FILESTAT for the statistics sender. The same queue carries the withdrawal of movie
// ids from the movie registry, which is retried until the registry accepts it.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "common/SDQueue.h"
#include "common/SDThread.h"
#include "distserver/catalogue/SeedFileInfo.h"
#include "distserver/hub/HubContext.h"
#include "distserver/hub/HubEndpoint.h"

namespace tarn {

class ConfigReader;
class MovieUnionClient;
class StatCmdSender;
struct HubSharedSettings;

struct CIDDownTimesSettings {
    bool stat_enabled = false;         // distserver.cid.downtimes.stat.enabled is 1
    bool peerrc_count_enabled = true;  // distserver.query.online.peerrc.count.enabled is 1
    int32_t queue_capacity = 8192;
    int32_t queue_wait_ms = 3000;  // one pop; also the liveness measure of the timers
    std::string stat_file;         // prefix of the daily statistics file; empty: none
    int32_t query_interval_seconds = 300;
    uint16_t record_file_stat_policy = 1;
    std::string server_id_key;  // identity towards the movie registry
    // Resolved and re-resolved hourly like the other hub addresses; nothing is sent to it.
    HubEndpoint stat_hub;

    // The thread runs when either part is on.
    bool runs() const { return stat_enabled || peerrc_count_enabled; }

    static CIDDownTimesSettings from_config(const ConfigReader& config,
                                            const HubSharedSettings& shared);
};

class CIDDownTimesHandler : public SDThread {
public:
    static constexpr int64_t kResolveIntervalSeconds = 3600;

    enum ActionType : uint32_t {
        kRegister = 0,
        kUnregister = 1,
        kQuery = 2,
        kCancelMovie = 4,
    };

    // What the producer of a query knows about the file's uploads since its last query.
    struct FileCounters {
        uint64_t uploaded_bytes = 0;
        uint32_t max_speed_kb = 0;
        uint32_t min_speed_kb = 0;
        uint64_t total_speed_kb = 0;
        uint32_t speed_session_num = 0;
    };

    struct CIDDownTimesCmd {
        uint32_t type = 0;
        ContentId cid{};
        uint64_t file_size = 0;
        FileCounters counters;  // queries
        int32_t movie_id = 0;   // film cancellations
    };

    // `sender` and `registry` outlive the handler.
    CIDDownTimesHandler(CIDDownTimesSettings settings, HubContext context, StatCmdSender& sender,
                        const MovieUnionClient& registry);
    // Owners request_stop() and join() the thread first.
    ~CIDDownTimesHandler() override = default;

    // Producers, any thread; false (logged) on invalid arguments or a full queue.
    bool register_cid_downtimes(const uint8_t* cid, uint64_t file_size);
    bool unregister_cid_downtimes(const uint8_t* cid, uint64_t file_size);
    bool query_cid_downtimes(const uint8_t* cid, uint64_t file_size, const FileCounters& counters);
    // Withdraws a movie id from the registry, again and again until it is accepted.
    bool cancel_movie(int32_t movie_id);

    // Steady application time (seconds) of the thread's last look at its queue; 0 before the
    // first.
    int64_t last_active_time() const { return m_last_active.load(); }
    // Runs a further thread on the queue, for a handler that stopped looking at it.
    bool restart() { return start(true); }

    // One action as the thread handles it.
    void handle(const CIDDownTimesCmd& action);
    // The line appended to the statistics file for a query, newline included.
    static std::string format_stat_line(const std::string& time_of_day, int32_t elapsed_seconds,
                                        const ContentId& cid, uint64_t file_size,
                                        uint64_t uploaded_bytes);

    bool is_registered(const uint8_t* cid, uint64_t file_size) const;
    size_t registered_count() const;
    int queue_size() const { return m_queue.size(); }
    const CIDDownTimesSettings& settings() const { return m_settings; }

protected:
    void run() override;
    void wake_for_stop() override { m_queue.release_consumers(); }

private:
    // Ordered by the size first, then the CID bytes.
    using Key = std::pair<uint64_t, ContentId>;

    bool push(const CIDDownTimesCmd& action, const char* failure);
    void handle_register(const CIDDownTimesCmd& action);
    void handle_unregister(const CIDDownTimesCmd& action);
    void handle_query(const CIDDownTimesCmd& action);
    void handle_cancel_movie(const CIDDownTimesCmd& action);
    void write_stat_line(const CIDDownTimesCmd& action, int32_t elapsed_seconds) const;

    const CIDDownTimesSettings m_settings;
    const HubContext m_context;
    StatCmdSender& m_sender;
    const MovieUnionClient& m_registry;
    SDQueue<CIDDownTimesCmd> m_queue;
    std::atomic<int64_t> m_last_active{0};
    // A restarted handler may have two threads on the queue: the list is shared under the lock.
    mutable std::mutex m_lock;             // guards m_registered and m_stat_hub
    std::map<Key, uint64_t> m_registered;  // last query time, steady application ms
    HubEndpoint m_stat_hub;
    int64_t m_last_resolve = 0;
};

}  // namespace tarn
