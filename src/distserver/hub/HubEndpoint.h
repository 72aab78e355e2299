#pragma once
// One central server by host name and port, with the dotted address the name last resolved to.
// The thread that talks to it resolves the name again every hour, so that a server moved to
// another address is followed without a restart.
#include <cstdint>
#include <string>

namespace tarn {

class ConfigReader;

struct HubEndpoint {
    std::string host;
    uint16_t port = 0;
    // Dotted IPv4 address; empty when the name did not resolve, which makes every send and
    // connect to it fail (and be logged) until it resolves again.
    std::string address;

    HubEndpoint() = default;
    // Resolves the name at once.
    HubEndpoint(std::string host_name, uint16_t port_number);

    // Reads `host_key` and `port_key` and resolves the name. A port outside 1..65535 is logged
    // and leaves the endpoint without a port, so nothing is ever sent to it.
    static HubEndpoint from_config(const ConfigReader& config, const char* host_key,
                                   const char* default_host, const char* port_key,
                                   int32_t default_port);

    // False (address empty) when the name does not resolve.
    bool resolve();
};

}  // namespace tarn
