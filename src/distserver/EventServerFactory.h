#pragma once
// Creates the main thread's event server. The mechanism is chosen by configuration so that a
// further backend can be added here without touching any caller.
#include <memory>
#include <string>

#include "common/ConfigReader.h"
#include "distserver/SelectEventServer.h"

namespace tarn {

class EventServerFactory {
public:
    // Created on first use from the application's main configuration.
    static EventServerFactory& get_instance();

    // `registration_ms` stamps socket registrations (the application's cached clock); empty
    // means the wall clock.
    explicit EventServerFactory(const ConfigReader& config,
                                SelectEventServer::Clock registration_ms = {});

    const std::string& mechanism() const { return m_mechanism; }
    // The caller owns the server.
    std::unique_ptr<IOEventServer> create() const;

private:
    std::string m_mechanism;  // distserver.event.mechanism
    SelectEventServer::Clock m_registration_ms;
};

}  // namespace tarn
