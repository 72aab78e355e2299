#pragma once
// The composition root's one ordered list of what a program brings up. Each component starts in
// list order, after the start-up check points it names. A start that fails, at a check point or
// in a component, stops exactly what had started: every such component is signalled in reverse
// order, then waited for in reverse order, and only then is the failure told; a start that
// throws stops what had started the same way before the exception goes on. The normal stop
// follows the program's written stop order instead, which is not always the reverse: it is a
// series of stages, and each component names the stage at which it is signalled and the one at
// which it is waited for.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarn {

class SDThread;

class ComponentList {
public:
    using Step = std::function<void()>;
    // Reports one start-up check point; false fails the start there.
    using CheckPointReport = std::function<bool(uint32_t check_point)>;

    struct Component {
        std::string name;
        std::vector<uint32_t> check_points;  // reported in this order before it starts
        std::function<bool()> start;         // false fails the start-up; empty: nothing to run
        Step start_failed;                   // tells of that failure once the rest is stopped
        Step signal;                         // asks it to stop; never waits
        Step wait;                           // waits until it has stopped
        size_t signal_stage = 0;             // stages of the written stop order
        size_t wait_stage = 0;
    };

    // Stage i of the normal stop begins with stage_openings[i] (an empty step does nothing);
    // check_point_failed tells of a failed check point once what started is stopped.
    ComponentList(CheckPointReport report, Step check_point_failed,
                  std::vector<Step> stage_openings);
    // What still runs (an exception left the program between its start and its stop) is
    // stopped as a failed start stops it.
    ~ComponentList();
    ComponentList(const ComponentList&) = delete;
    ComponentList& operator=(const ComponentList&) = delete;

    // Where an entry goes: the check points reported before it starts, and the stages of the
    // written stop order at which it is signalled and waited for.
    struct Place {
        std::vector<uint32_t> check_points;
        size_t signal_stage = 0;
        size_t wait_stage = 0;
    };

    // A worker thread: started, asked to stop (request_stop) at the place's signal stage and
    // waited for (join) at its wait stage. A thread that cannot be started fails the start.
    static Component worker(std::string name, SDThread& thread, Place place);

    // Tells of a failed component that has no start_failed step of its own, once what had
    // started is stopped.
    void set_start_failed(std::function<void(const Component&)> told) {
        m_start_failed = std::move(told);
    }

    // Throws std::invalid_argument for a stage the stop order does not have, or a wait staged
    // before the signal it waits for: either would hang or skip a stop.
    ComponentList& add(Component component);

    // Starts every component not started yet, in order; false when one failed, with nothing
    // left running. Components may be added after a start, and the next start takes them up.
    bool start();
    // The written stop order, stage by stage; within a stage, components in start order, each
    // signalled before it is waited for. Touches only what started; a second call does nothing.
    void shutdown();

    size_t size() const { return m_components.size(); }
    size_t started() const { return m_started; }

private:
    void stop_started_in_reverse();

    CheckPointReport m_report;
    Step m_check_point_failed;
    std::function<void(const Component&)> m_start_failed;
    std::vector<Step> m_stage_openings;
    std::vector<Component> m_components;
    size_t m_started = 0;  // the first m_started components run
};

}  // namespace tarn
