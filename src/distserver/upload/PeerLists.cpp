/*
 * Builds the upload service's three per-peer LRU lists, each sized once at construction by its own
 * capacity from the upload settings.
 */
#include "distserver/upload/PeerLists.h"

#include "distserver/upload/UploadSettings.h"

namespace tarn {

PeerLists::PeerLists(const UploadSettings& settings)
    : m_nat_types(static_cast<size_t>(settings.nat_type_list_capacity)),
      m_recent_peers(static_cast<size_t>(settings.recent_peers_list_capacity)),
      m_refused_peers(static_cast<size_t>(settings.refused_peers_list_capacity)) {}

}  // namespace tarn
