#pragma once
// What a session remembers about peers beyond its own life. The session manager keeps these
// lists (NAT types, recently seen peers, refused peers) and the count of live sessions.
#include <cstdint>

namespace tarn {

class P2PPeerLists {
public:
    virtual ~P2PPeerLists() = default;
    // Refused peers, keyed by refused_peer_key(address, file index).
    virtual bool get_refused_times(uint64_t key, uint16_t& times) = 0;
    virtual void put_refused_times(uint64_t key, uint16_t times) = 0;
    // Recently seen peers: address -> time (ms) first seen.
    virtual bool get_recent_peer(uint32_t address, uint64_t& first_seen_ms) = 0;
    virtual void put_recent_peer(uint32_t address, uint64_t first_seen_ms) = 0;
    // NAT types: address -> 1 behind NAT, 0 not.
    virtual bool get_nat_type(uint32_t address, uint8_t& nated) = 0;
    // Sessions alive now, this one included.
    virtual int32_t session_count() = 0;
};

}  // namespace tarn
