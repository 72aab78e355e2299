#pragma once
// The resource report timer: fires once, one report interval after start-up, and only notes
// it in the log; the resource report thread times its own reports.
#include <cstdint>

#include "distserver/event/IEventCallback.h"

namespace tarn {

class ReportRcTimeoutHandler : public DefaultEventCallBack {
public:
    // distserver.reportrc.interval.minutes, as the hub's settings read it; values below 1 take
    // the default, 60.
    explicit ReportRcTimeoutHandler(int32_t interval_minutes);

    void handle_timeout(int fd, event_info* info) override;
    int32_t interval_ms() const;

private:
    int32_t m_interval_minutes = 60;
};

}  // namespace tarn
