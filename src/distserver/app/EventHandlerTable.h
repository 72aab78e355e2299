#pragma once
// The application's event-handler table: every callback object of the main thread, addressed by
// a small numeric id. It is built whole over the application and the statistics hub once the
// workers run, so every id it names has its handler from the start; the start-up registers the
// listening sockets, the notification pipe and the timers with the event server through it.
// Main thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "distserver/event/IEventCallback.h"

namespace tarn {

class DistServerApp;
class StatHub;

// Ids of the main-thread event handlers.
enum EventHandlerId : int {
    kUploadServerMonitorId = 1,
    kP2PEventHandlerId = 2,
    kConnectResultNotifyId = 3,
    kTimeUpdateHandlerId = 4,
    kUpdateFileStatusTimerId = 5,
    kReportRcTimeoutHandlerId = 6,
    kDumpP2PStatHandlerId = 7,
    kAdminServerEventId = 10,
    kAdminClientEventHandlerId = 11,
    kPipeResultEventId = 12,
    kMonitorServerEventId = 15,
    kMonitorClientEventHandlerId = 16,
    kMetricsServerEventId = 20,
    kStatusHistoryTimerId = 21,
    kSettingsReloadId = 22,
};

class EventHandlerTable {
public:
    // The handlers reach the upload service, the catalogue and the application's ports through
    // `app`, and the statistics sender and the CID down-times handler through `stats`; both
    // outlive the table. The settings reload re-reads `logging_properties` and asks
    // `reload_requested` at every tick.
    EventHandlerTable(DistServerApp& app, StatHub& stats, std::string logging_properties,
                      std::function<bool()> reload_requested);
    // Releases the handlers still held.
    ~EventHandlerTable();
    EventHandlerTable(const EventHandlerTable&) = delete;
    EventHandlerTable& operator=(const EventHandlerTable&) = delete;

    // The handler of `id`; null for an id that has none, and after release_event_handlers().
    IEventCallback* get_event_handler(int id) const;
    // Arms the one-shot timer of handler `id` on the application's event server; false
    // (logged) when the server refuses it.
    bool arm_timer(int id, int32_t interval_ms);
    // Arms the file status (5), resource report (6) and statistics dump (7) timers.
    bool register_status_timers();
    // Opens the loopback metrics port when distserver.metrics.port names one; false (logged)
    // when it cannot be opened, which does not stop the server.
    bool open_metrics_port();
    // Deletes every handler, after the pipe's reader has released what the loop left unread.
    // Every writer of the pipe has ended by then.
    void release_event_handlers();

private:
    // The connections of the upload, admin and monitor ports, and the notification pipe.
    void add_connection_handlers();
    // The timers of the status files and the metrics port.
    void add_status_handlers(StatHub& stats);

    DistServerApp& m_app;
    std::map<int, std::unique_ptr<IEventCallback>> m_handlers;
};

}  // namespace tarn
