/*
 * Builds the three statistics components together and forwards the catalogue's file events to the
 * CID down-times handler. Member order matters: m_sender is declared first, so it exists before
 * the down-times handler that is given a reference to it, and it is destroyed after that handler.
 * The peer count handler takes over the pipe writer. add_handlers and add_sender only place
 * references in the owner's list, and the hub keeps ownership of all three.
 */
#include "distserver/hub/StatHub.h"

#include <utility>

#include "distserver/catalogue/SeedFileInfo.h"
#include "distserver/hub/CatalogueSnapshot.h"
#include "distserver/hub/HubSharedSettings.h"

namespace tarn {

StatHub::StatHub(const ConfigReader& config, const HubSharedSettings& shared,
                 const HubContext& context, const MovieUnionClient& registry, PipeWriter pipe)
    : m_sender(std::make_unique<StatCmdSender>(config)),
      m_cid_downtimes(std::make_unique<CIDDownTimesHandler>(
          CIDDownTimesSettings::from_config(config, shared), context, *m_sender, registry)),
      m_peer_count(std::make_unique<QueryPeerRcCountHandler>(
          QueryPeerRcCountSettings::from_config(config, shared), context, std::move(pipe))) {}

StatHub::~StatHub() = default;

void StatHub::add_handlers(ComponentList& list, ComponentList::Place cid_downtimes,
                           ComponentList::Place peer_count) {
    list.add(ComponentList::worker("CID down-times handler", *m_cid_downtimes,
                                   std::move(cid_downtimes)))
        .add(ComponentList::worker("peer count handler", *m_peer_count, std::move(peer_count)));
}

void StatHub::add_sender(ComponentList& list, ComponentList::Place place) {
    list.add(ComponentList::worker("statistics sender", *m_sender, std::move(place)));
}

void StatHub::file_added(const SeedFileInfo& record) {
    // Part files never get statistics; file_removed does not check this flag and passes every
    // removal on.
    if (record.m_is_part_file)
        return;
    m_cid_downtimes->register_cid_downtimes(record.m_cid.data(), record.m_file_size);
}

void StatHub::file_removed(const SeedFileInfo& record) {
    m_cid_downtimes->unregister_cid_downtimes(record.m_cid.data(), record.m_file_size);
}

int StatHub::register_all(const SeedFileList& catalogue) {
    int registered = 0;
    // The loop walks a snapshot taken of the catalogue rather than the live list, and counts only
    // files for which register_cid_downtimes returned true.
    for (const HubFileEntry& file : CatalogueSnapshot::take(catalogue)) {
        if (!file.is_part_file &&
            m_cid_downtimes->register_cid_downtimes(file.cid.data(), file.file_size))
            ++registered;
    }
    return registered;
}

void StatHub::query_peer_count(const SeedFileInfo& record) {
    // The handler receives the CID, the GCID and the size, all taken from the record.
    m_peer_count->query_peerrc_count(record.m_cid.data(), record.m_gcid.data(), record.m_file_size);
}

}  // namespace tarn
