/*
 * Builds the ping thread, the resource report thread and the BCID inserter from a single reading
 * of the configuration. It places each of them in the owner's start/stop list and passes the
 * catalogue's file announcements on to the two threads that track files. The threads are owned
 * here, while their start and stop are driven by the list.
 */
#include "distserver/hub/HubReporting.h"

#include <utility>

#include "distserver/catalogue/SeedFileInfo.h"
#include "distserver/hub/HubSharedSettings.h"

namespace tarn {

HubReporting::HubReporting(const ConfigReader& config, const HubSharedSettings& shared,
                           const HubContext& context)
    : m_ping(std::make_unique<PingThread>(PingSettings::from_config(config, shared), context)),
      m_report(std::make_unique<ReportPeerRcThread>(
          ReportPeerRcSettings::from_config(config, shared), context)),
      m_insert(std::make_unique<InsertServerRcHandler>(
          InsertServerRcSettings::from_config(config, shared), context)) {}

HubReporting::~HubReporting() = default;

void HubReporting::add_workers(ComponentList& list, ComponentList::Place ping,
                               ComponentList::Place report, ComponentList::Place insert) {
    list.add(ComponentList::worker("ping thread", *m_ping, std::move(ping)))
        .add(ComponentList::worker("resource report thread", *m_report, std::move(report)))
        .add(ComponentList::worker("BCID inserter", *m_insert, std::move(insert)));
}

void HubReporting::announce_added(const SeedFileInfo& record) {
    // Part files are never announced to the report thread or the inserter. Removals below are
    // passed on without this check.
    if (record.m_is_part_file)
        return;
    m_report->add_file(record.m_file_size, record.m_cid.data(), record.m_gcid.data());
    m_insert->add_file(HubFileEntry::from(record));
}

void HubReporting::announce_removed(const SeedFileInfo& record) {
    m_report->remove_file(record.m_file_size, record.m_cid.data());
    m_insert->remove_file(record.m_file_size, record.m_cid.data());
}

}  // namespace tarn
