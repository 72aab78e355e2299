#include "distserver/event/EventServerFactory.h"

#include "common/AppClock.h"
#include "common/Logging.h"
#include "common/Utility.h"

TARN_CLASS_LOGGER(EventServerFactory)

namespace tarn {

EventServerFactory::EventServerFactory(const ConfigReader& config, const AppClock& clock)
    : m_mechanism(config.get_string("distserver.event.mechanism")), m_clock(clock) {}

std::unique_ptr<IOEventServer> EventServerFactory::create() const {
    // select is the only mechanism so far; any configured name gets it.
    LOG4CPLUS_INFO(logger(), "event server mechanism '" << m_mechanism << "': select");
    return std::make_unique<SelectEventServer>(
        [] { return static_cast<int64_t>(now_ms()); },
        [&clock = m_clock] { return static_cast<int64_t>(clock.now_ms()); });
}

}  // namespace tarn
