#pragma once
// The 16-character identity of this server on the network: the uppercase hex MAC address of the
// first suitable adapter followed by "0000".
#include "platform/NetAdapters.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tarn {

constexpr size_t kPeerIdLength = 16;
constexpr size_t kMacLength = 6;
// Used when no adapter qualifies; kept like a real id, so the failure is reported once.
constexpr const char* kFallbackPeerId = "??@^#&$!~%??0001";

using AdapterSource = std::function<std::vector<NetAdapter>()>;

// Copies the address of the first suitable adapter among the first eleven of `adapters`: not a
// dial-up, VMware-style or virtual adapter by description, and not a broadcast, empty or
// well-known pseudo-adapter address. `length` holds the buffer size on entry and 6 on success.
bool read_local_mac(const std::vector<NetAdapter>& adapters, uint8_t* buffer, size_t& length);
// The same over the host's adapters.
bool read_local_mac(uint8_t* buffer, size_t& length);

// "001A2B3C4D5E0000" from 00 1A 2B 3C 4D 5E.
std::string peerid_from_mac(const uint8_t mac[kMacLength]);

// Peer ids by (address + port) key. Every key yields the same id; callers pass (0, 0) or an
// address and port of their own.
class PeerIdCache {
public:
    explicit PeerIdCache(AdapterSource source = list_net_adapters);
    PeerIdCache(const PeerIdCache&) = delete;
    PeerIdCache& operator=(const PeerIdCache&) = delete;

    // The cached id: read from the adapters on the first call, the fallback id (with a line on
    // stderr) when no adapter qualifies; every later call, whatever its key, gets the same id.
    std::string get(uint32_t address, uint16_t port);

private:
    AdapterSource m_source;
    std::mutex m_lock;  // guards m_ids: the ping, report, stat-hub and main threads all ask
    std::map<uint32_t, std::string> m_ids;
};

}  // namespace tarn
