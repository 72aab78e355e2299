/*
 * Tests the fixed-capacity LRU list and the PeerLists holder built from UploadSettings. It checks
 * eviction order, that putting an existing key refreshes it without adding an entry, and the
 * capacities an empty configuration gives (2048 NAT types, 5120 recent, 4096 refused). It also
 * checks that zero or negative configured capacities fall back to those defaults, and how
 * refused_peer_key packs an address and a file index.
 */
#include "distserver/upload/PeerLists.h"

#include "distserver/upload/UploadSettings.h"

#include <gtest/gtest.h>

#include "common/ConfigReader.h"

using namespace tarn;

TEST(LRUListTest, EvictsTheLeastRecentlyUsedEntryOnceFull) {
    LRUList<uint32_t, uint8_t> list(3);
    list.put(1, 10);
    list.put(2, 20);
    list.put(3, 30);
    uint8_t v = 0;
    ASSERT_TRUE(list.get(1, v));  // 1 becomes the most recent, 2 the least
    EXPECT_EQ(v, 10);
    list.put(4, 40);
    EXPECT_EQ(list.size(), 3u);
    // Key 2 was evicted when 4 went in, so get returns false for it.
    EXPECT_FALSE(list.get(2, v));
    EXPECT_TRUE(list.get(3, v));
    EXPECT_TRUE(list.get(4, v));
    EXPECT_TRUE(list.get(1, v));
}

TEST(LRUListTest, UpdatingAKeyKeepsOneEntryAndRefreshesIt) {
    LRUList<uint64_t, uint16_t> list(2);
    list.put(7, 1);
    list.put(8, 1);
    list.put(7, 2);  // 8 is now the least recent
    list.put(9, 1);
    uint16_t v = 0;
    EXPECT_EQ(list.size(), 2u);
    ASSERT_TRUE(list.get(7, v));
    EXPECT_EQ(v, 2);
    EXPECT_FALSE(list.get(8, v));
}

TEST(PeerListsTest, DefaultNatTypeCapacityEvictsOnThe2049thPeer) {
    ConfigReader config;
    PeerLists lists(UploadSettings::from_config(config));
    PeerNatTypeList& nat = lists.nat_types();
    // Keys 1 to 2049 go in in order, so the 2049th put evicts key 1, the oldest. The value is the
    // key's low bit, so key 2049 stores 1.
    for (uint32_t ip = 1; ip <= 2049; ++ip) {
        nat.put(ip, static_cast<uint8_t>(ip & 1));
    }
    uint8_t v = 0;
    EXPECT_EQ(nat.size(), 2048u);
    EXPECT_FALSE(nat.get(1, v));
    ASSERT_TRUE(nat.get(2049, v));
    EXPECT_EQ(v, 1);
    EXPECT_EQ(lists.recent_peers().capacity(), 5120u);
    EXPECT_EQ(lists.refused_peers().capacity(), 4096u);
}

TEST(PeerListsTest, CapacitiesComeFromConfigurationAndNonPositiveValuesTakeTheDefault) {
    ConfigReader config;
    // Capacity 5 is taken as given, while 0 and -3 are not positive, so the recent and refused
    // lists keep their defaults of 5120 and 4096.
    config.parse(
        "distserver.peer.nattype.list.capacity=5\n"
        "distserver.recent.peers.LRU.list.capacity=0\n"
        "distserver.refused.peers.LRU.list.capacity=-3\n");
    PeerLists lists(UploadSettings::from_config(config));
    EXPECT_EQ(lists.nat_types().capacity(), 5u);
    EXPECT_EQ(lists.recent_peers().capacity(), 5120u);
    EXPECT_EQ(lists.refused_peers().capacity(), 4096u);
}

TEST(PeerListsTest, RefusedKeyPutsTheAddressAboveTheFileIndex) {
    // The 32-bit address fills the high half of the key and file index 5 the low half, so swapping
    // the two arguments must give a different key.
    EXPECT_EQ(refused_peer_key(0x0100007Fu, 5), 0x0100007F00000005ull);
    EXPECT_NE(refused_peer_key(1, 2), refused_peer_key(2, 1));
}
