#pragma once
// Creates the main thread's event loop. The mechanism is chosen by configuration: "select"
// gives the select poller and its 64-socket table; anything else, the default included, gives
// epoll (no fixed socket limit), since a table that small lets one host lock every peer out.
#include <memory>
#include <string>

#include "common/ConfigReader.h"
#include "distserver/event/IOEventServer.h"

namespace tarn {

class AppClock;

class EventServerFactory {
public:
    static constexpr const char* kSelect = "select";
    static constexpr const char* kEpoll = "epoll";

    // Timers, registrations and idle time-outs run on the application's steady clock.
    EventServerFactory(const ConfigReader& config, const AppClock& clock);

    const std::string& mechanism() const { return m_mechanism; }
    // The caller owns the loop.
    std::unique_ptr<IOEventServer> create() const;

private:
    std::string m_mechanism;  // distserver.event.mechanism
    const AppClock& m_clock;
};

}  // namespace tarn
