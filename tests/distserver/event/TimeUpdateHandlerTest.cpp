#include "distserver/event/TimeUpdateHandler.h"

#include <gtest/gtest.h>

#include <ctime>

#include "common/AppClock.h"
#include "distserver/event/SelectEventServer.h"

namespace tarn {
namespace {

TEST(TimeUpdateHandlerTest, RefreshesTheClockAndReArmsItself) {
    AppClock app_clock;
    app_clock.set(0);
    int64_t clock = 5'000'000;
    SelectEventServer server([&] { return clock; }, [&] { return clock; });
    TimeUpdateHandler handler(app_clock);
    event_info info;
    info.timeout = 1000;
    info.callback = &handler;
    ASSERT_TRUE(server.add_timer(&info));

    clock += 1000;
    const time_t before = std::time(nullptr);
    server.process_events();
    const time_t after = std::time(nullptr);
    EXPECT_GE(app_clock.now(), before);
    EXPECT_LE(app_clock.now(), after);
    EXPECT_EQ(1u, server.timer_count());

    app_clock.set(0);
    clock += 1000;
    server.process_events();
    EXPECT_GE(app_clock.now(), before);
}

}  // namespace
}  // namespace tarn
