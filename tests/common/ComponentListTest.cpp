// The composition root's ordered list: start order with check points, the written stop order,
// and a failed or throwing start that stops exactly what started, in reverse.
#include "common/ComponentList.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/SDThread.h"

namespace tarn {
namespace {

using Events = std::vector<std::string>;

// Three components and their check points, recording everything into one list of events. The
// stop order has three stages: "a" and "b" are signalled in the first, "a" is waited for in the
// third, "b" in the second, and "c" is both signalled and waited for in the second.
struct Fixture {
    Events events;
    uint32_t failing_check_point = 0;
    std::string failing_component;
    std::string throwing_component;
    // Records each check point and fails only the one equal to failing_check_point; 0 fails none
    // here, since the components use points 1 to 4.
    ComponentList list{[this](uint32_t cp) {
                           events.push_back("cp" + std::to_string(cp));
                           // The second callback records a check-point failure. The list after it
                           // gives one hook per stop stage, with none for stage 1; each hook runs
                           // at the start of its stage.
                           return cp != failing_check_point;
                       },
                       [this] { events.push_back("check point failed"); },
                       {[this] { events.push_back("stage 0"); }, nullptr,
                        [this] { events.push_back("stage 2"); }}};

    void add(const std::string& name, std::vector<uint32_t> check_points, size_t signal_stage,
             size_t wait_stage) {
        ComponentList::Component c;
        c.name = name;
        c.check_points = std::move(check_points);
        // Each start throws or returns false only for the name the case picked, so one fixture
        // serves every failure case.
        c.start = [this, name] {
            events.push_back("start " + name);
            if (name == throwing_component)
                throw std::runtime_error("no " + name);
            return name != failing_component;
        };
        c.start_failed = [this, name] { events.push_back(name + " failed"); };
        c.signal = [this, name] { events.push_back("signal " + name); };
        c.wait = [this, name] { events.push_back("wait " + name); };
        c.signal_stage = signal_stage;
        c.wait_stage = wait_stage;
        list.add(std::move(c));
    }

    Fixture() {
        add("a", {1}, 0, 2);
        add("b", {2, 3}, 0, 1);
        add("c", {}, 1, 1);
    }
};

TEST(ComponentListTest, StartsInOrderAndStopsInTheWrittenOrder) {
    Fixture f;
    ASSERT_TRUE(f.list.start());
    EXPECT_EQ(3u, f.list.started());
    // Each component's check points run in order just before its start.
    EXPECT_EQ((Events{"cp1", "start a", "cp2", "cp3", "start b", "start c"}), f.events);

    f.events.clear();
    f.list.shutdown();
    // Stage by stage in the order components were added: stage 0 runs its hook and signals a and
    // b; stage 1 has no hook and runs b's wait, then c's signal and wait; stage 2 runs its hook
    // and then waits for a.
    EXPECT_EQ((Events{"stage 0", "signal a", "signal b", "wait b", "signal c", "wait c", "stage 2",
                      "wait a"}),
              f.events);

    f.events.clear();
    f.list.shutdown();
    // After shutdown, started() is 0, so a second shutdown has nothing to stop.
    EXPECT_TRUE(f.events.empty()) << "a second stop stops nothing again";
}

TEST(ComponentListTest, FailedStartStopsExactlyWhatStartedInReverse) {
    const struct {
        const char* what;
        uint32_t failing_check_point;
        const char* failing_component;
        Events after_starts;
    } cases[] = {
        {"first check point", 1, "", {"cp1", "check point failed"}},
        {"first component", 0, "a", {"cp1", "start a", "a failed"}},
        {"check point after one start",
         3,
         "",
         {"cp1", "start a", "cp2", "cp3", "signal a", "wait a", "check point failed"}},
        {"last component",
         0,
         "c",
         {"cp1", "start a", "cp2", "cp3", "start b", "start c", "signal b", "signal a", "wait b",
          "wait a", "c failed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.failing_check_point = c.failing_check_point;
        f.failing_component = c.failing_component;
        EXPECT_FALSE(f.list.start());
        EXPECT_EQ(c.after_starts, f.events);
        // After a failed start nothing counts as started.
        EXPECT_EQ(0u, f.list.started());

        f.events.clear();
        f.list.shutdown();
        EXPECT_TRUE(f.events.empty()) << "what a failed start stopped is not stopped again";
    }
}

TEST(ComponentListTest, AThrowingStartStopsWhatStartedInReverseAndThrowsOn) {
    Fixture f;
    f.throwing_component = "c";
    EXPECT_THROW(f.list.start(), std::runtime_error);
    // The same reverse stop runs, but no failure step does ("c failed" is absent), and the
    // exception reaches the caller.
    EXPECT_EQ((Events{"cp1", "start a", "cp2", "cp3", "start b", "start c", "signal b", "signal a",
                      "wait b", "wait a"}),
              f.events);
    EXPECT_EQ(0u, f.list.started());
}

TEST(ComponentListTest, ComponentsAddedAfterAStartStartWithTheNextStart) {
    Fixture f;
    // This listener is used only for components without a start_failed of their own, as e below
    // shows.
    f.list.set_start_failed(
        [&f](const ComponentList::Component& c) { f.events.push_back("told " + c.name); });
    ASSERT_TRUE(f.list.start());
    f.add("d", {4}, 0, 0);
    f.events.clear();
    ASSERT_TRUE(f.list.start());
    // A second start starts only the component added since, after its check point 4.
    EXPECT_EQ((Events{"cp4", "start d"}), f.events);

    // A component without a failure step of its own is told of through the list.
    ComponentList::Component refused;
    refused.name = "e";
    refused.start = [] { return false; };
    f.list.add(std::move(refused));
    f.events.clear();
    EXPECT_FALSE(f.list.start());
    // The failed start of e stops everything started so far, including a, b and c from the first
    // start, in reverse.
    EXPECT_EQ((Events{"signal d", "signal c", "signal b", "signal a", "wait d", "wait c", "wait b",
                      "wait a", "told e"}),
              f.events);
}

TEST(ComponentListTest, WhatStillRunsWhenTheListGoesIsStoppedInReverse) {
    Events events;
    {
        // No check-point failure callback and one stage with no hook; components without a start
        // step still count as started, so the list's destruction must stop them.
        ComponentList list([](uint32_t) { return true; }, nullptr, {nullptr});
        for (const char* name : {"a", "b"}) {
            ComponentList::Component c;
            c.name = name;
            c.signal = [&events, name] { events.push_back(std::string("signal ") + name); };
            c.wait = [&events, name] { events.push_back(std::string("wait ") + name); };
            list.add(std::move(c));
        }
        ASSERT_TRUE(list.start());
    }
    // Destroying the list stops what still runs: all signals in reverse, then all waits in
    // reverse.
    EXPECT_EQ((Events{"signal b", "signal a", "wait b", "wait a"}), events);
}

// A thread that can be started once; a second start is refused while it runs.
class Sleeper : public SDThread {
protected:
    // Blocks until a stop is requested, so the thread stays running until then.
    void run() override { wait_stop(kWaitForever); }
};

TEST(ComponentListTest, AWorkerThatCannotStartFailsTheStartAndTheOthersStop) {
    Sleeper first;
    Sleeper refused;
    // Starting it here makes the list's own start of it fail.
    ASSERT_TRUE(refused.start());
    std::string told;
    {
        ComponentList list([](uint32_t) { return true; }, nullptr, {nullptr, nullptr});
        list.set_start_failed([&told](const ComponentList::Component& c) { told = c.name; });
        list.add(ComponentList::worker("first", first, {{}, 0, 1}))
            .add(ComponentList::worker("refused", refused, {{}, 0, 1}));
        EXPECT_FALSE(list.start());
        EXPECT_EQ("refused", told);
        // first was started by the list, so the failed start requested its stop and joined it.
        EXPECT_FALSE(first.is_running()) << "the worker that started is stopped and joined";
        EXPECT_TRUE(first.stop_requested());
    }
    // refused was never started by the list, so the list leaves it running and the test stops it.
    EXPECT_TRUE(refused.is_running()) << "what the list did not start is not its to stop";
    refused.request_stop();
    refused.join();
}

TEST(ComponentListTest, RefusesAStopOrderItCouldNotKeep) {
    Fixture f;
    ComponentList::Component no_stage;
    no_stage.name = "beyond the stages";
    no_stage.wait = [] {};
    // The fixture has three stages, 0 to 2, so stage 3 is refused.
    no_stage.wait_stage = 3;
    EXPECT_THROW(f.list.add(no_stage), std::invalid_argument);

    ComponentList::Component early_wait;
    early_wait.name = "waits before its signal";
    early_wait.signal = [] {};
    early_wait.wait = [] {};
    // Waiting in an earlier stage than the signal is refused.
    early_wait.signal_stage = 2;
    early_wait.wait_stage = 1;
    EXPECT_THROW(f.list.add(early_wait), std::invalid_argument);

    ComponentList::Component start_only;
    start_only.name = "nothing to stop";
    start_only.start = [] { return true; };
    // With neither a signal nor a wait, the out-of-range stage is not checked; size() is 4, the
    // fixture's three plus this one.
    start_only.signal_stage = 7;
    f.list.add(start_only);
    EXPECT_EQ(4u, f.list.size());
}

}  // namespace
}  // namespace tarn
