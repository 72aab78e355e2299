#pragma once
// Owner of the monitor port's sessions, by socket. Main thread only.
#include "common/SessionTable.h"
#include "distserver/monitor/MonitorClientSession.h"

namespace tarn {

class MonitorSessionManager : public SessionTable<MonitorClientSession> {
public:
    MonitorSessionManager() : SessionTable("MonitorSessionManager", "monitor") {}
};

}  // namespace tarn
