#pragma once
// The host's network adapters, in kernel order, each with a description that says what kind of
// link it is, so that callers can pass over dial-up, loopback and virtual devices by description
// as well as by address.
#include <cstdint>
#include <string>
#include <vector>

namespace tarn {

struct NetAdapter {
    std::string name;
    // Interface name followed by its kind in words, e.g. "eth0 Ethernet", "ppp0 PPP",
    // "lo Loopback Virtual", "docker0 Ethernet Virtual".
    std::string description;
    // Hardware address as the kernel reports it; six bytes for Ethernet, none for some tunnels.
    std::vector<uint8_t> address;
};

// Where the kernel lists devices that have no hardware behind them (bridges, veth, tun/tap, ifb).
constexpr const char* kVirtualNetDir = "/sys/devices/virtual/net/";

// Description of an adapter from its name, its ARPHRD_* link type and whether it is virtual.
std::string describe_adapter(const std::string& name, unsigned link_type, bool is_virtual);

// True when `name` is listed under `virtual_dir` (kVirtualNetDir outside tests).
bool is_virtual_adapter(const std::string& name, const std::string& virtual_dir = kVirtualNetDir);

// Every adapter that has a link-layer entry, in kernel order; empty when the list cannot be read.
std::vector<NetAdapter> list_net_adapters();

}  // namespace tarn
