#pragma once
// A complete upload context for tests of the upload service's parts: default settings, a
// clock the test moves, an empty catalogue, peer lists kept in maps, a policy that answers
// what the test sets, a send-file pool whose results go to `results` (threads not started),
// and an empty publishing configuration.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/AppClock.h"
#include "common/DynamicConfiguration.h"
#include "common/PeerId.h"
#include "distserver/catalogue/SeedFileList.h"
#include "distserver/upload/P2PSession.h"
#include "distserver/upload/SendFileThreadPool.h"
#include "distserver/upload/SpeedLevel.h"
#include "distserver/upload/UploadContext.h"
#include "distserver/upload/UploadSchedulePolicy.h"
#include "distserver/upload/UploadSettings.h"
#include "distserver/upload/UploadStatRecord.h"

namespace tarn::test {

// Peer lists in maps; the session count is what the test sets.
class MapPeerLists : public P2PPeerLists {
public:
    bool get_refused_times(uint64_t key, uint16_t& times) override {
        return find(refused, key, times);
    }
    void put_refused_times(uint64_t key, uint16_t times) override { refused[key] = times; }
    bool get_recent_peer(uint32_t a, uint64_t& t) override { return find(recent, a, t); }
    void put_recent_peer(uint32_t a, uint64_t t) override { recent[a] = t; }
    bool get_nat_type(uint32_t a, uint8_t& n) override { return find(nat, a, n); }
    int32_t session_count() override { return sessions; }

    std::map<uint64_t, uint16_t> refused;
    std::map<uint32_t, uint64_t> recent;
    std::map<uint32_t, uint8_t> nat;
    int32_t sessions = 1;

private:
    template <typename M, typename K, typename V>
    static bool find(const M& map, const K& key, V& out) {
        auto it = map.find(key);
        if (it == map.end())
            return false;
        out = it->second;
        return true;
    }
};

// Allows or refuses every new connection and gives every peer `max_upload_bytes`.
struct FixedPolicy : UploadSchedulePolicy {
    bool allow = true;
    uint64_t max_upload_bytes = 0;
    bool allow_new_connection() override { return allow; }
    uint64_t calc_max_upload_bytes(bool, bool, SeedFileInfo*) override { return max_upload_bytes; }
};

struct UploadTestContext {
    UploadSettings settings;
    AppClock clock;
    SeedFileList catalogue;
    FixedPolicy policy;
    std::vector<SendFileResult> results;
    SendFileThreadPool pool{settings, [this](const SendFileResult& r) { results.push_back(r); },
                            clock};
    DynamicConfiguration dyna{std::string()};
    UploadStatRecord stat;
    MapPeerLists peers;
    SpeedLevel speed_level{clock};
    // This server's id: one network adapter, so that answers show which cache they came from.
    PeerIdCache peer_ids{[] {
        return std::vector<NetAdapter>{
            {"eth0", "eth0 Ethernet", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}}};
    }};
    UploadContext context{settings, clock, catalogue, policy,      pool,
                          dyna,     stat,  peers,     speed_level, peer_ids};
};

}  // namespace tarn::test
