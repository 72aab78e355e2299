/*
 * Builds the event server for the main thread. A singleton made on first use reads the mechanism
 * name from the application configuration. It also keeps a registration clock derived from the
 * application's cached seconds. create then hands each caller a new SelectEventServer, timed by
 * wall-clock milliseconds and stamping socket registrations with that stored clock.
 */
#include "distserver/EventServerFactory.h"

#include "common/Logging.h"
#include "common/Utility.h"
#include "distserver/DistServerApp.h"

TARN_CLASS_LOGGER(EventServerFactory)

namespace tarn {

EventServerFactory& EventServerFactory::get_instance() {
    // The lambda runs once, on the first call. The factory is allocated with new and never
    // deleted, so it stays usable by anything still running at exit.
    static EventServerFactory* instance = [] {
        DistServerApp* app = &DistServerApp::get_instance();
        // The cached time is in seconds and is scaled to milliseconds, e.g. 12 gives 12000.
        return new EventServerFactory(
            app->config(), [app] { return static_cast<int64_t>(app->get_current_time()) * 1000; });
    }();
    return *instance;
}

EventServerFactory::EventServerFactory(const ConfigReader& config,
                                       SelectEventServer::Clock registration_ms)
    : m_mechanism(config.get_string("distserver.event.mechanism")),
      m_registration_ms(std::move(registration_ms)) {}

std::unique_ptr<IOEventServer> EventServerFactory::create() const {
    // select is the only mechanism so far; any configured name gets it.
    LOG4CPLUS_INFO(logger(), "event server mechanism '" << m_mechanism << "': select");
    // The first clock reads now_ms directly. The second is the stored registration clock, which
    // stays empty when the factory was built without one.
    return std::make_unique<SelectEventServer>([] { return static_cast<int64_t>(now_ms()); },
                                               m_registration_ms);
}

}  // namespace tarn
