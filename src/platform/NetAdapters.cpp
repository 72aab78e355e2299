/*
 * Lists the host's network interfaces through getifaddrs, keeping only link-layer entries. For
 * each it builds a description from the interface name, the link type word from describe_adapter
 * and the virtual mark from is_virtual_adapter, and copies the hardware address.
 */
#include "platform/NetAdapters.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace tarn {

std::string describe_adapter(const std::string& name, unsigned link_type, bool is_virtual) {
    std::string description = name;
    // A link type not named here adds no word, so such an adapter is described by its name alone,
    // plus " Virtual" when it applies.
    switch (link_type) {
        case ARPHRD_ETHER:
            description += " Ethernet";
            break;
        case ARPHRD_LOOPBACK:
            description += " Loopback";
            break;
        case ARPHRD_PPP:
            description += " PPP";
            break;
        case ARPHRD_SLIP:
        case ARPHRD_CSLIP:
        case ARPHRD_SLIP6:
        case ARPHRD_CSLIP6:
            description += " SLIP";
            break;
        default:
            break;
    }
    if (is_virtual)
        description += " Virtual";
    return description;
}

bool is_virtual_adapter(const std::string& name, const std::string& virtual_dir) {
    // Empty names, names with a slash and dot entries are refused before the path is built, so the
    // lookup never leaves virtual_dir.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        return false;
    }
    std::string dir = virtual_dir;
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    struct stat st;
    // The entry's existence alone marks the adapter as virtual; lstat checks the entry itself
    // without following it.
    return ::lstat((dir + name).c_str(), &st) == 0;
}

std::vector<NetAdapter> list_net_adapters() {
    std::vector<NetAdapter> adapters;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return adapters;
    for (struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        // Only AF_PACKET entries carry the link type and hardware address; the other address
        // families of the same interface are skipped here.
        if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_PACKET ||
            ifa->ifa_name == nullptr) {
            continue;
        }
        const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(ifa->ifa_addr);
        NetAdapter adapter;
        adapter.name = ifa->ifa_name;
        adapter.description =
            describe_adapter(adapter.name, ll->sll_hatype, is_virtual_adapter(adapter.name));
        // sll_halen is clamped to the size of sll_addr, so the copy never reads past the array.
        size_t len = ll->sll_halen <= sizeof ll->sll_addr ? ll->sll_halen : sizeof ll->sll_addr;
        adapter.address.assign(ll->sll_addr, ll->sll_addr + len);
        adapters.push_back(std::move(adapter));
    }
    // Freed only after every name and address has been copied out of the list.
    freeifaddrs(list);
    return adapters;
}

}  // namespace tarn
