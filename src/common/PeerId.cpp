#include "common/PeerId.h"

#include "common/Text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tarn {

namespace {

// Adapters are looked at no further than this, as the id has always been chosen.
constexpr size_t kMaxAdaptersExamined = 11;

const char* const kSkippedDescriptions[] = {"PPP", "VMare", "Virtual", "SLIP", "P.P.P"};

struct SkippedAddress {
    uint8_t bytes[kMacLength];
    size_t compared;  // leading bytes that must match
};

// Dial-up placeholders, VMware host adapters, loopback adapters and other pseudo-adapters whose
// addresses are shared by many machines and so cannot identify this one.
const SkippedAddress kSkippedAddresses[] = {
    {{0x44, 0x45, 0x53, 0x54, 0x00, 0x00}, 4},  // "DEST"
    {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 6}, {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 6},
    {{0x00, 0x50, 0x56, 0xC0, 0x00, 0x00}, 4}, {{0x00, 0xE0, 0x06, 0x09, 0x55, 0x66}, 6},
    {{0x02, 0x00, 0x4C, 0x4F, 0x4F, 0x50}, 6},  // 02 00 "LOOP"
    {{0x02, 0x50, 0xF2, 0x3D, 0x00, 0x01}, 6}, {{0x06, 0x00, 0xAF, 0x09, 0x0C, 0x00}, 6},
};

bool skipped(const NetAdapter& adapter, const uint8_t mac[kMacLength]) {
    for (const char* word : kSkippedDescriptions) {
        if (adapter.description.find(word) != std::string::npos)
            return true;
    }
    for (const auto& row : kSkippedAddresses) {
        if (std::memcmp(mac, row.bytes, row.compared) == 0)
            return true;
    }
    return false;
}

}  // namespace

bool read_local_mac(const std::vector<NetAdapter>& adapters, uint8_t* buffer, size_t& length) {
    if (buffer == nullptr || length < kMacLength)
        return false;
    size_t examined = 0;
    for (const auto& adapter : adapters) {
        if (++examined > kMaxAdaptersExamined)
            break;
        // A shorter hardware address reads as zero-filled, which the empty row rejects.
        uint8_t mac[kMacLength] = {};
        std::copy_n(adapter.address.begin(), std::min(adapter.address.size(), kMacLength), mac);
        if (skipped(adapter, mac))
            continue;
        std::memcpy(buffer, mac, kMacLength);
        length = kMacLength;
        return true;
    }
    return false;
}

bool read_local_mac(uint8_t* buffer, size_t& length) {
    if (buffer == nullptr || length < kMacLength)
        return false;
    return read_local_mac(list_net_adapters(), buffer, length);
}

std::string peerid_from_mac(const uint8_t mac[kMacLength]) {
    std::string id = hex_encode(mac, kMacLength) + "0000";
    if (id.size() < kPeerIdLength)
        id.append(kPeerIdLength - id.size(), '0');
    return id;
}

PeerIdCache::PeerIdCache(AdapterSource source) : m_source(std::move(source)) {}

std::string PeerIdCache::get(uint32_t address, uint16_t port) {
    const uint32_t key = address + port;
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_ids.find(key);
    if (it != m_ids.end())
        return it->second;
    // Every key has the same id, so the adapters are read once per process. The fallback is
    // kept too: on a host without a usable adapter every hand-shake asked again and wrote the
    // failure line again.
    std::string id;
    if (!m_ids.empty()) {
        id = m_ids.begin()->second;
    } else {
        uint8_t mac[kMacLength];
        size_t length = sizeof mac;
        if (m_source && read_local_mac(m_source(), mac, length)) {
            id = peerid_from_mac(mac);
        } else {
            std::fputs("failed to read MAC address of local host.\n", stderr);
            id = kFallbackPeerId;
        }
    }
    m_ids.emplace(key, id);
    return id;
}

}  // namespace tarn
