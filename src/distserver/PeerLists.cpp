/*
 * Builds the process-wide peer bookkeeping: NAT types, recently seen peers and refused peers. Each
 * list is sized from its own configuration key, with a built-in default whenever the key is
 * missing or not positive.
 */
#include "distserver/PeerLists.h"

#include "distserver/DistServerApp.h"

namespace tarn {

namespace {

// Any value below 1 falls back to `def`. For example, 0 or -5 gives def, while 300 gives 300, so
// no list is built with a capacity of zero.
size_t capacity_of(const ConfigReader& config, const char* key, int def) {
    const int value = config.get_int(key, def);
    return static_cast<size_t>(value >= 1 ? value : def);
}

}  // namespace

PeerLists& PeerLists::get_instance() {
    // Allocated once on first use and never deleted.
    static PeerLists* instance = new PeerLists(DistServerApp::get_instance().config());
    return *instance;
}

PeerLists::PeerLists(const ConfigReader& config)
    : m_nat_types(
          capacity_of(config, "distserver.peer.nattype.list.capacity", kDefaultNatTypeCapacity)),
      m_recent_peers(capacity_of(config, "distserver.recent.peers.LRU.list.capacity",
                                 kDefaultRecentPeersCapacity)),
      m_refused_peers(capacity_of(config, "distserver.refused.peers.LRU.list.capacity",
                                  kDefaultRefusedPeersCapacity)) {}

}  // namespace tarn
