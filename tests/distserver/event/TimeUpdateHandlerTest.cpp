#include "distserver/event/TimeUpdateHandler.h"

#include <gtest/gtest.h>

#include <ctime>

#include "common/AppClock.h"
#include "common/ConfigReader.h"
#include "distserver/event/EventLoop.h"
#include "distserver/event/EventServerFactory.h"

namespace tarn {
namespace {

// The loop the application builds runs its timers on the application's steady clock: setting the
// wall clock neither fires nor holds back the clock timer, and the timer refreshes only the wall
// reading.
TEST(TimeUpdateHandlerTest, RunsOnTheSteadyClockAndRefreshesTheWallClock) {
    AppClock app_clock;
    app_clock.set_steady_seconds(5000);
    app_clock.set_wall(0);
    ConfigReader config;
    config.set_string("distserver.event.mechanism", "select");
    auto created = EventServerFactory(config, app_clock).create();
    auto& server = dynamic_cast<EventLoop&>(*created);
    TimeUpdateHandler handler(app_clock);
    event_info info;
    info.timeout = TimeUpdateHandler::kIntervalMs;
    info.callback = &handler;
    ASSERT_TRUE(server.add_timer(&info));

    app_clock.set_steady_seconds(5001);
    const time_t before = std::time(nullptr);
    server.process_events();
    const time_t after = std::time(nullptr);
    EXPECT_GE(app_clock.wall_now(), before);
    EXPECT_LE(app_clock.wall_now(), after);
    EXPECT_EQ(1u, server.timer_count());

    // The wall clock set an hour ahead: the steady second has not passed, nothing fires.
    app_clock.set_wall(before + 3600);
    server.process_events();
    EXPECT_EQ(before + 3600, app_clock.wall_now());

    app_clock.set_steady_seconds(5002);
    server.process_events();
    EXPECT_LE(app_clock.wall_now(), std::time(nullptr));
    EXPECT_EQ(1u, server.timer_count());
    EXPECT_EQ(5002u * 1000, app_clock.steady_ms());
}

}  // namespace
}  // namespace tarn
