/*
 * Brings a program's components up in list order and takes them down in one of two ways: in
 * reverse after a failed start or in the destructor, or stage by stage in shutdown. m_started is
 * the state they share. start advances it past each component that has started. Both stop paths
 * touch only those components and then set it to zero, so a later stop finds nothing to do. add
 * checks each component's stages against the number of stage openings before that component can
 * ever be started.
 */
#include "common/ComponentList.h"

#include <stdexcept>
#include <utility>

#include "common/SDThread.h"

namespace tarn {

ComponentList::ComponentList(CheckPointReport report, Step check_point_failed,
                             std::vector<Step> stage_openings)
    : m_report(std::move(report)),
      m_check_point_failed(std::move(check_point_failed)),
      m_stage_openings(std::move(stage_openings)) {}

ComponentList::~ComponentList() {
    stop_started_in_reverse();
}

ComponentList& ComponentList::add(Component component) {
    // Stage numbers index m_stage_openings: with three openings only stages 0 to 2 exist, and
    // shutdown would never reach a signal_stage of 3.
    const size_t stages = m_stage_openings.size();
    if ((component.signal && component.signal_stage >= stages) ||
        (component.wait && component.wait_stage >= stages)) {
        throw std::invalid_argument(component.name + ": no such stop stage");
    }
    // A component signalled at stage 2 but waited for at stage 1 would be waited for before it had
    // been asked to stop.
    if (component.signal && component.wait && component.wait_stage < component.signal_stage) {
        throw std::invalid_argument(component.name + ": waited for before it is signalled");
    }
    m_components.push_back(std::move(component));
    return *this;
}

ComponentList::Component ComponentList::worker(std::string name, SDThread& thread, Place place) {
    Component c;
    c.name = std::move(name);
    c.check_points = std::move(place.check_points);
    // The steps hold a reference to the thread, so the thread must outlive every call to this
    // component's start, signal and wait.
    c.start = [&thread] { return thread.start(); };
    c.signal = [&thread] { thread.request_stop(); };
    c.signal_stage = place.signal_stage;
    c.wait = [&thread] { thread.join(); };
    c.wait_stage = place.wait_stage;
    return c;
}

bool ComponentList::start() {
    // The increment runs only after a component has passed its check points and started. Every
    // failure returns before it, so the failing component itself is not among those stopped.
    for (; m_started < m_components.size(); ++m_started) {
        const Component& component = m_components[m_started];
        bool started = true;
        try {
            for (uint32_t check_point : component.check_points) {
                if (!m_report(check_point)) {
                    stop_started_in_reverse();
                    if (m_check_point_failed) {
                        m_check_point_failed();
                    }
                    return false;
                }
            }
            started = !component.start || component.start();
        } catch (...) {
            stop_started_in_reverse();
            throw;
        }
        if (!started) {
            stop_started_in_reverse();
            if (component.start_failed) {
                component.start_failed();
            } else if (m_start_failed) {
                m_start_failed(component);
            }
            return false;
        }
    }
    return true;
}

void ComponentList::stop_started_in_reverse() {
    // Every stop is asked for before any is waited for, so that they wind down together.
    for (size_t i = m_started; i-- > 0;) {
        if (m_components[i].signal) {
            m_components[i].signal();
        }
    }
    for (size_t i = m_started; i-- > 0;) {
        if (m_components[i].wait) {
            m_components[i].wait();
        }
    }
    m_started = 0;
}

void ComponentList::shutdown() {
    // m_started is cleared before anything is stopped, so a second call, or the destructor
    // afterwards, stops nothing again.
    const size_t started = m_started;
    m_started = 0;
    if (started == 0) {
        return;
    }
    for (size_t stage = 0; stage < m_stage_openings.size(); ++stage) {
        if (m_stage_openings[stage]) {
            m_stage_openings[stage]();
        }
        for (size_t i = 0; i < started; ++i) {
            const Component& component = m_components[i];
            if (component.signal && component.signal_stage == stage) {
                component.signal();
            }
            if (component.wait && component.wait_stage == stage) {
                component.wait();
            }
        }
    }
}

}  // namespace tarn
