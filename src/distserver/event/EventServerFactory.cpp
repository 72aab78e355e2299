/*
 * Builds the main thread's event loop from the configured mechanism name. Every name but "select"
 * tries epoll first, and the factory falls back to select when no epoll instance can be had. Both
 * loops read time through the application's steady clock.
 */
#include "distserver/event/EventServerFactory.h"

#include "common/AppClock.h"
#include "common/Logging.h"
#include "distserver/event/EventLoop.h"

TARN_CLASS_LOGGER(EventServerFactory)

namespace tarn {

EventServerFactory::EventServerFactory(const ConfigReader& config, const AppClock& clock)
    : m_mechanism(config.get_string("distserver.event.mechanism")), m_clock(clock) {}

std::unique_ptr<IOEventServer> EventServerFactory::create() const {
    // The lambda holds a reference to the application clock, not a copy, so that clock must
    // outlive the loop that keeps it.
    auto now = [&clock = m_clock] { return static_cast<int64_t>(clock.steady_ms()); };
    if (m_mechanism != kSelect) {
        // Empty and "epoll" pass without a warning.
        if (!m_mechanism.empty() && m_mechanism != kEpoll) {
            LOG4CPLUS_WARN(logger(),
                           "unknown event server mechanism '" << m_mechanism << "', epoll is used");
        }
        auto loop = std::make_unique<EventLoop>(EventLoop::Mechanism::Epoll, now);
        if (loop->valid()) {
            LOG4CPLUS_INFO(logger(), "event server mechanism '" << m_mechanism << "': epoll");
            return loop;
        }
        LOG4CPLUS_ERROR(logger(), "no epoll instance to be had, falling back to select");
    }
    LOG4CPLUS_INFO(logger(), "event server mechanism '" << m_mechanism << "': select");
    return std::make_unique<EventLoop>(EventLoop::Mechanism::Select, now);
}

}  // namespace tarn
