/*
 * Tests how a peer id is derived from the host's network adapters. read_local_mac walks a list of
 * NetAdapter values, passes over those refused by description or by address, and copies out the
 * first MAC it accepts. peerid_from_mac turns six bytes into sixteen uppercase hex characters
 * ending in 0000. PeerIdCache is given an adapter source and consults it once, however many keys,
 * calls or threads ask. When no adapter qualifies, it keeps the fixed fallback id and writes a
 * single line to stderr.
 */
#include "common/PeerId.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace tarn;

namespace {

const std::vector<uint8_t> kGoodMac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
// The id expected for kGoodMac: its twelve hex digits followed by four zeros.
const char* const kGoodId = "001A2B3C4D5E0000";

// Every adapter gets the same name "if", so only the description and the address vary between
// cases.
NetAdapter adapter(const std::string& description, std::vector<uint8_t> address) {
    return NetAdapter{"if", description, std::move(address)};
}

NetAdapter good_adapter() {
    return adapter("eth0 Ethernet", kGoodMac);
}

// Runs read_local_mac with an eight-byte buffer and returns "none" on failure, or else the first
// six bytes as uppercase hex. It also checks that the length was set to 6, even when the adapter's
// address is longer.
std::string mac_of(const std::vector<NetAdapter>& adapters) {
    uint8_t mac[8] = {};
    size_t length = sizeof mac;
    if (!read_local_mac(adapters, mac, length))
        return "none";
    EXPECT_EQ(length, 6u);
    std::string hex;
    char digits[3];
    for (size_t i = 0; i < 6; ++i) {
        std::snprintf(digits, sizeof digits, "%02X", mac[i]);
        hex += digits;
    }
    return hex;
}

// Each adapter that must be passed over, by description or by address.
const std::vector<NetAdapter>& skipped_adapters() {
    // The first five rows carry kGoodMac and are refused only by their description, the eth1 rows
    // have an ordinary description and a refused address, and the last row has an empty address.
    static const std::vector<NetAdapter> list = {
        adapter("ppp0 PPP", kGoodMac),
        adapter("VMare Network Adapter", kGoodMac),
        adapter("br0 Ethernet Virtual", kGoodMac),
        adapter("sl0 SLIP", kGoodMac),
        adapter("WAN (P.P.P) Miniport", kGoodMac),
        adapter("eth1 Ethernet", {0x44, 0x45, 0x53, 0x54, 0x12, 0x34}),
        adapter("eth1 Ethernet", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
        adapter("eth1 Ethernet", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}),
        adapter("eth1 Ethernet", {0x00, 0x50, 0x56, 0xC0, 0x00, 0x08}),
        adapter("eth1 Ethernet", {0x00, 0xE0, 0x06, 0x09, 0x55, 0x66}),
        adapter("eth1 Ethernet", {0x02, 0x00, 0x4C, 0x4F, 0x4F, 0x50}),
        adapter("eth1 Ethernet", {0x02, 0x50, 0xF2, 0x3D, 0x00, 0x01}),
        adapter("eth1 Ethernet", {0x06, 0x00, 0xAF, 0x09, 0x0C, 0x00}),
        adapter("tun0 Virtual", {}),
    };
    return list;
}

// Each rule is tried alone, where nothing must be found, and in front of a good adapter, which
// shows that a refused adapter is passed over and does not end the search.
TEST(PeerId, EverySkipRuleIsPassedOverForTheNextAdapter) {
    for (const auto& bad : skipped_adapters()) {
        SCOPED_TRACE(bad.description);
        EXPECT_EQ(mac_of({bad}), "none");
        EXPECT_EQ(mac_of({bad, good_adapter()}), "001A2B3C4D5E");
    }
}

TEST(PeerId, NearMissesOfTheSkipRulesAreTaken) {
    struct Case {
        NetAdapter adapter;
        const char* mac;
    };
    // Each row differs from a skip rule only in letter case or in one byte and must be taken as it
    // is. The eight-byte ib0 address is accepted and cut to its first six bytes.
    const Case cases[] = {
        // Descriptions match case-sensitively.
        {adapter("ppp0 ppp virtual", kGoodMac), "001A2B3C4D5E"},
        {adapter("VMware Network Adapter", kGoodMac), "001A2B3C4D5E"},
        // Prefix rows compare four bytes, exact rows all six.
        {adapter("eth1 Ethernet", {0x44, 0x45, 0x53, 0x55, 0x00, 0x00}), "444553550000"},
        {adapter("eth1 Ethernet", {0x00, 0x50, 0x56, 0xC1, 0x00, 0x08}), "005056C10008"},
        {adapter("eth1 Ethernet", {0x00, 0xE0, 0x06, 0x09, 0x55, 0x67}), "00E006095567"},
        {adapter("eth1 Ethernet", {0x02, 0x00, 0x4C, 0x4F, 0x4F, 0x51}), "02004C4F4F51"},
        {adapter("eth1 Ethernet", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}), "FFFFFFFFFFFE"},
        {adapter("ib0", {0x80, 0x00, 0x00, 0x48, 0xFE, 0x80, 0x00, 0x00}), "80000048FE80"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mac_of({c.adapter}), c.mac) << c.adapter.description;
}

// With ten refused adapters, the good one is eleventh and is still found; one more refused adapter
// in front moves it to twelfth place, and nothing is found.
TEST(PeerId, OnlyTheFirstElevenAdaptersAreExamined) {
    std::vector<NetAdapter> list(10, adapter("ppp0 PPP", kGoodMac));
    list.push_back(good_adapter());
    EXPECT_EQ(mac_of(list), "001A2B3C4D5E");
    list.insert(list.begin(), adapter("ppp1 PPP", kGoodMac));
    EXPECT_EQ(mac_of(list), "none");
}

TEST(PeerId, ReadLocalMacRefusesSmallOrMissingBuffer) {
    uint8_t mac[6];
    size_t length = 5;
    // The call fails for a buffer under six bytes, for a null buffer, and for an empty adapter
    // list.
    EXPECT_FALSE(read_local_mac({good_adapter()}, mac, length));
    length = 6;
    EXPECT_FALSE(read_local_mac({good_adapter()}, nullptr, length));
    EXPECT_FALSE(read_local_mac({}, mac, length));
}

TEST(PeerId, IdIsUppercaseHexMacFollowedByZeros) {
    const uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    EXPECT_EQ(peerid_from_mac(mac), kGoodId);
    // Letters in the MAC come out as uppercase hex digits.
    const uint8_t high[6] = {0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA};
    EXPECT_EQ(peerid_from_mac(high), "ABCDEFFEDCBA0000");
}

TEST(PeerId, FallbackWhenOnlyDialUpVmwareAndLoopbackAdaptersExist) {
    PeerIdCache cache([] {
        return std::vector<NetAdapter>{
            adapter("ppp0 PPP", kGoodMac),
            adapter("vmnet1 Ethernet", {0x00, 0x50, 0x56, 0xC0, 0x00, 0x01}),
            adapter("lo Loopback Virtual", {0, 0, 0, 0, 0, 0}),
        };
    });
    testing::internal::CaptureStderr();
    std::string id = cache.get(0, 0);
    std::string err = testing::internal::GetCapturedStderr();
    // Every adapter here is refused, so get returns the 16-character fallback and prints the
    // failure line.
    EXPECT_EQ(id, "??@^#&$!~%??0001");
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(err, "failed to read MAC address of local host.\n");
}

// A host with only a loopback adapter: one look at the adapters and one failure line, however
// many hand-shakes ask, under any key.
TEST(PeerId, FallbackIsKeptAndReportedOnce) {
    int calls = 0;
    std::vector<NetAdapter> adapters{adapter("lo Loopback Virtual", {0, 0, 0, 0, 0, 0})};
    PeerIdCache cache([&] {
        ++calls;
        return adapters;
    });
    testing::internal::CaptureStderr();
    EXPECT_EQ(cache.get(0, 0), kFallbackPeerId);
    // A good adapter offered after the first call changes nothing, because the fallback is kept.
    adapters = {good_adapter()};
    EXPECT_EQ(cache.get(0, 0), kFallbackPeerId);
    EXPECT_EQ(cache.get(0x0100007F, 8000), kFallbackPeerId);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "failed to read MAC address of local host.\n");
    EXPECT_EQ(calls, 1);
}

TEST(PeerId, IdIsReadOnceForEveryKey) {
    int calls = 0;
    std::vector<NetAdapter> adapters{good_adapter()};
    PeerIdCache cache([&] {
        ++calls;
        return adapters;
    });
    EXPECT_EQ(cache.get(0, 0), kGoodId);
    adapters = {adapter("eth9 Ethernet", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55})};
    EXPECT_EQ(cache.get(0, 0), kGoodId);
    // 0u - 8000u wraps to 4294959296, and adding the port 8000 wraps back to 0, the same key as
    // (0, 0).
    EXPECT_EQ(cache.get(0u - 8000u, 8000), kGoodId);  // same key: address + port
    EXPECT_EQ(cache.get(0x0100007F, 8000), kGoodId);
    EXPECT_EQ(calls, 1);
}

TEST(PeerId, ManyThreadsGetOneIdFromOneLookup) {
    std::atomic<int> calls{0};
    PeerIdCache cache([&] {
        ++calls;
        return std::vector<NetAdapter>{good_adapter()};
    });
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    // Eight threads make 1600 calls between them, yet the adapter source must run once.
    for (size_t i = 0; i < ids.size(); ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < 200; ++n)
                ids[i] = cache.get(0, 0);
        });
    }
    for (auto& t : threads)
        t.join();
    for (const auto& id : ids)
        EXPECT_EQ(id, kGoodId);
    EXPECT_EQ(calls.load(), 1);
}

// Reads the real host's adapters, so the result is either the fallback or twelve uppercase hex
// digits followed by 0000. A second key must give the same id.
TEST(PeerId, HostIdHasTheDocumentedShape) {
    PeerIdCache host;
    std::string id = host.get(0, 0);
    ASSERT_EQ(id.size(), 16u);
    if (id != kFallbackPeerId) {
        EXPECT_EQ(id.substr(12), "0000");
        EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    }
    EXPECT_EQ(host.get(0x0100007F, 8000), id);
}

}  // namespace
