#pragma once
// The 1000 ms clock timer: refreshes the application's cached current time and re-arms itself.
#include "distserver/IEventCallback.h"

namespace tarn {

class DistServerApp;

class TimeUpdateHandler : public DefaultEventCallBack {
public:
    static constexpr int32_t kIntervalMs = 1000;

    explicit TimeUpdateHandler(DistServerApp* app) : m_app(app) {}
    void handle_timeout(int fd, event_info* info) override;

private:
    DistServerApp* m_app;  // not owned
};

}  // namespace tarn
