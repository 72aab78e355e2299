#pragma once
// The three threads that keep the network informed about this server, built together from the
// configuration: the ping thread, the resource report thread and the BCID inserter. The
// application's start/stop list starts and stops each at its place in the start-up and shutdown
// order; the catalogue's announcements are passed on here.
#include <memory>

#include "common/ComponentList.h"
#include "distserver/hub/HubContext.h"
#include "distserver/hub/InsertServerRcHandler.h"
#include "distserver/hub/PingThread.h"
#include "distserver/hub/ReportPeerRcThread.h"

namespace tarn {

class ConfigReader;
class SeedFileInfo;
struct HubSharedSettings;

class HubReporting {
public:
    // Reads every hub setting once.
    HubReporting(const ConfigReader& config, const HubSharedSettings& shared,
                 const HubContext& context);
    // The threads are stopped and joined by their owner's start/stop list first.
    ~HubReporting();
    HubReporting(const HubReporting&) = delete;
    HubReporting& operator=(const HubReporting&) = delete;

    // Adds the ping thread, the resource report thread and the BCID inserter to the owner's
    // start/stop list, in this order, each at its place. The BCID inserter sends the whole
    // catalogue first, then what is announced.
    void add_workers(ComponentList& list, ComponentList::Place ping, ComponentList::Place report,
                     ComponentList::Place insert);

    PingThread& ping_thread() { return *m_ping; }
    ReportPeerRcThread& report_thread() { return *m_report; }
    InsertServerRcHandler& insert_handler() { return *m_insert; }

    // The catalogue's announcements (main thread): a file that entered the published list, one
    // that left it, and a complete file published by the admin service. Never blocks.
    void announce_added(const SeedFileInfo& record);
    void announce_removed(const SeedFileInfo& record);
    void announce_published(const SeedFileInfo& record) { announce_added(record); }

private:
    std::unique_ptr<PingThread> m_ping;
    std::unique_ptr<ReportPeerRcThread> m_report;
    std::unique_ptr<InsertServerRcHandler> m_insert;
};

}  // namespace tarn
