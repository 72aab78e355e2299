// Wake-ups of held-back requests, through both real event loops: each socket wakes once per
// schedule, in the order of its time; a later schedule replaces an earlier one, and a
// cancelled one stays asleep.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "distserver/event/EventLoop.h"
#include "distserver/upload/HeldRequestWakeups.h"

namespace tarn {
namespace {

class HeldRequestWakeupsTest : public ::testing::TestWithParam<bool> {};

TEST_P(HeldRequestWakeupsTest, EachSocketWakesOnceInTheOrderOfItsTime) {
    auto server = std::make_unique<EventLoop>(GetParam() ? EventLoop::Mechanism::Epoll
                                                         : EventLoop::Mechanism::Select);
    std::vector<int> woken;
    HeldRequestWakeups wakeups(*server, [&](int fd) {
        woken.push_back(fd);
        if (fd == 7 && woken.size() == 1) {
            wakeups.schedule(7, 300);  // a socket still held back sleeps again
        }
    });
    wakeups.schedule(9, 200);
    wakeups.schedule(8, 60);
    wakeups.schedule(7, 30);
    wakeups.schedule(8, 90);  // replaces its earlier time
    wakeups.schedule(6, 40);
    wakeups.cancel(9);
    EXPECT_EQ(wakeups.pending(), 3u);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto stop = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < stop ||
           (wakeups.pending() > 0 && std::chrono::steady_clock::now() < deadline)) {
        server->process_events();
    }
    EXPECT_EQ(woken, (std::vector<int>{7, 6, 8, 7}));
    EXPECT_EQ(wakeups.pending(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Loops, HeldRequestWakeupsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "epoll" : "select"; });

}  // namespace
}  // namespace tarn
