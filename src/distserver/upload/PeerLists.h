#pragma once
// The three per-peer LRU lists the upload service keeps across sessions.
#include <cstdint>

#include "distserver/upload/LRUList.h"

namespace tarn {

struct UploadSettings;

// Peer IPv4 address (network order) -> 1 behind NAT, 0 not.
using PeerNatTypeList = LRUList<uint32_t, uint8_t>;
// Peer IPv4 address (network order) -> time in ms the peer was first seen.
using RecentPeersList = LRUList<uint32_t, uint64_t>;
// refused_peer_key(address, file index) -> number of times the peer was refused.
using RefusedPeersList = LRUList<uint64_t, uint16_t>;

inline uint64_t refused_peer_key(uint32_t peer_address, int32_t file_index) {
    return (static_cast<uint64_t>(peer_address) << 32) | static_cast<uint32_t>(file_index);
}

class PeerLists {
public:
    explicit PeerLists(const UploadSettings& settings);

    PeerNatTypeList& nat_types() { return m_nat_types; }
    RecentPeersList& recent_peers() { return m_recent_peers; }
    RefusedPeersList& refused_peers() { return m_refused_peers; }

private:
    // All three are used on the main thread only.
    PeerNatTypeList m_nat_types;
    RecentPeersList m_recent_peers;
    RefusedPeersList m_refused_peers;
};

}  // namespace tarn
