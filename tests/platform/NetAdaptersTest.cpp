/*
 * Tests the network adapter helpers: how a name, an ARP hardware type and a virtual flag become a
 * description, how a virtual adapter is found by name in a given directory, and that the host
 * listing reports the loopback device.
 */
#include "platform/NetAdapters.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <net/if_arp.h>

using namespace tarn;

namespace {

TEST(NetAdapters, DescriptionNamesTheKindOfLink) {
    struct Case {
        const char* name;
        unsigned type;
        bool is_virtual;
        const char* description;
    };
    // All four SLIP types share one word, a type with no word adds nothing after the name, and the
    // virtual flag appends Virtual.
    const Case cases[] = {
        {"eth0", ARPHRD_ETHER, false, "eth0 Ethernet"},
        {"br0", ARPHRD_ETHER, true, "br0 Ethernet Virtual"},
        {"lo", ARPHRD_LOOPBACK, true, "lo Loopback Virtual"},
        {"ppp0", ARPHRD_PPP, false, "ppp0 PPP"},
        {"sl0", ARPHRD_SLIP, false, "sl0 SLIP"},
        {"sl1", ARPHRD_CSLIP, false, "sl1 SLIP"},
        {"sl2", ARPHRD_SLIP6, false, "sl2 SLIP"},
        {"sl3", ARPHRD_CSLIP6, false, "sl3 SLIP"},
        {"tun0", ARPHRD_NONE, true, "tun0 Virtual"},
        {"ib0", ARPHRD_INFINIBAND, false, "ib0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe_adapter(c.name, c.type, c.is_virtual), c.description) << c.name;
    }
}

TEST(NetAdapters, VirtualMeansListedInTheVirtualDirectory) {
    test::TempDir sys;
    // Only a direct entry of the directory counts: a trailing slash on the directory is accepted,
    // while "..", an empty name and a nested path are refused even though each names an existing
    // path.
    sys.write("veth0/type", "1\n");
    EXPECT_TRUE(is_virtual_adapter("veth0", sys.path()));
    EXPECT_TRUE(is_virtual_adapter("veth0", sys.path() + "/"));
    EXPECT_FALSE(is_virtual_adapter("eth0", sys.path()));
    EXPECT_FALSE(is_virtual_adapter("..", sys.path()));
    EXPECT_FALSE(is_virtual_adapter("", sys.path()));
    EXPECT_FALSE(is_virtual_adapter("veth0/type", sys.path()));
}

TEST(NetAdapters, HostListShowsTheLoopbackDevice) {
    auto adapters = list_net_adapters();
    bool seen = false;
    for (const auto& a : adapters) {
        if (a.name != "lo")
            continue;
        seen = true;
        // rfind from position 0 is a prefix test; the loopback's address must be exactly six zero
        // bytes.
        EXPECT_EQ(a.description.rfind("lo Loopback", 0), 0u) << a.description;
        EXPECT_EQ(a.address, std::vector<uint8_t>(6, 0));
    }
    EXPECT_TRUE(seen);
}

}  // namespace
