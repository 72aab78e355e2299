#pragma once
// The statistics side of the hub reporting, built together from the configuration: the
// statistics sender, the CID down-times handler that feeds it per-file statistics, and the
// online peer count handler. The application's start/stop list starts and stops them with the
// other workers; the catalogue's files are passed on here.
#include <memory>

#include "common/ComponentList.h"
#include "distserver/hub/CIDDownTimesHandler.h"
#include "distserver/hub/HubContext.h"
#include "distserver/hub/QueryPeerRcCountHandler.h"
#include "distserver/hub/StatCmdSender.h"

namespace tarn {

class ConfigReader;
class MovieUnionClient;
class SeedFileInfo;
class SeedFileList;
struct HubSharedSettings;

class StatHub {
public:
    // Reads every statistics setting once. `registry` outlives the hub.
    StatHub(const ConfigReader& config, const HubSharedSettings& shared, const HubContext& context,
            const MovieUnionClient& registry, PipeWriter pipe);
    // The threads are stopped and joined by their owner's start/stop list first.
    ~StatHub();
    StatHub(const StatHub&) = delete;
    StatHub& operator=(const StatHub&) = delete;

    // Adds the CID down-times handler and the online peer count handler to the owner's
    // start/stop list, each at its place: the catalogue's load registers its files with the
    // first and asks the second for counts, so they start before it.
    void add_handlers(ComponentList& list, ComponentList::Place cid_downtimes,
                      ComponentList::Place peer_count);
    // Adds the statistics sender at its place; it is waited for after the handlers, so that what
    // they gave it still goes out.
    void add_sender(ComponentList& list, ComponentList::Place place);

    StatCmdSender& sender() { return *m_sender; }
    CIDDownTimesHandler& cid_downtimes() { return *m_cid_downtimes; }
    QueryPeerRcCountHandler& peer_count() { return *m_peer_count; }

    // The catalogue's files (main thread): statistics are kept for published complete files.
    void file_added(const SeedFileInfo& record);
    void file_removed(const SeedFileInfo& record);
    // Registers every file of the catalogue; the count registered.
    int register_all(const SeedFileList& catalogue);
    // The catalogue's request for a fresh online peer count of the file.
    void query_peer_count(const SeedFileInfo& record);

private:
    std::unique_ptr<StatCmdSender> m_sender;
    std::unique_ptr<CIDDownTimesHandler> m_cid_downtimes;
    std::unique_ptr<QueryPeerRcCountHandler> m_peer_count;
};

}  // namespace tarn
