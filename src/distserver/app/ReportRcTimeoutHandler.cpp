/*
 * Holds the resource report interval, replacing values below 1 with 60 minutes, and gives it in
 * milliseconds for the timer. Its timeout only logs.
 */
#include "distserver/app/ReportRcTimeoutHandler.h"

#include "common/Logging.h"
#include "distserver/app/TimerInterval.h"

TARN_CLASS_LOGGER(ReportRcTimeoutHandler)

namespace tarn {

ReportRcTimeoutHandler::ReportRcTimeoutHandler(int32_t interval_minutes)
    : m_interval_minutes(interval_minutes) {
    if (m_interval_minutes < 1)
        m_interval_minutes = 60;
}

void ReportRcTimeoutHandler::handle_timeout(int, event_info*) {
    LOG4CPLUS_INFO(logger(), "start report-rc thread now.");
}

int32_t ReportRcTimeoutHandler::interval_ms() const {
    return timer_interval_ms(m_interval_minutes, 60000);
}

}  // namespace tarn
