#pragma once
// The 1000 ms clock timer: refreshes the application clock's wall-clock reading and re-arms itself.
#include "distserver/event/IEventCallback.h"

namespace tarn {

class AppClock;

class TimeUpdateHandler : public DefaultEventCallBack {
public:
    static constexpr int32_t kIntervalMs = 1000;

    explicit TimeUpdateHandler(AppClock& clock) : m_clock(clock) {}
    void handle_timeout(int fd, event_info* info) override;

private:
    AppClock& m_clock;
};

}  // namespace tarn
