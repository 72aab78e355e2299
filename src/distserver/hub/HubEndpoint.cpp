/*
 * Builds hub endpoints from a host name and port, given directly or read from configuration, and
 * resolves the name to a dotted address as soon as it is built; resolve() can be called again
 * later to refresh the address.
 */
#include "distserver/hub/HubEndpoint.h"

#include <utility>

#include "common/ConfigReader.h"
#include "common/Logging.h"
#include "common/SocketIo.h"

TARN_CLASS_LOGGER(HubEndpoint)

namespace tarn {

HubEndpoint::HubEndpoint(std::string host_name, uint16_t port_number)
    : host(std::move(host_name)), port(port_number) {
    resolve();
}

HubEndpoint HubEndpoint::from_config(const ConfigReader& config, const char* host_key,
                                     const char* default_host, const char* port_key,
                                     int32_t default_port) {
    HubEndpoint endpoint;
    endpoint.host = config.get_string(host_key, default_host);
    const int32_t port = config.get_int(port_key, default_port);
    // A port outside the range leaves the field at its default 0, and the name is still resolved.
    if (port < 1 || port > 65535) {
        LOG4CPLUS_ERROR(logger(), port_key << " is invalid: " << port);
    } else {
        endpoint.port = static_cast<uint16_t>(port);
    }
    endpoint.resolve();
    return endpoint;
}

bool HubEndpoint::resolve() {
    address = resolve_host(host);
    return !address.empty();
}

}  // namespace tarn
