#pragma once
// Owner of the admin port's sessions, by socket. Main thread only.
#include "admin/AdminClientSession.h"
#include "common/SessionTable.h"

namespace tarn {

class AdminSessionManager : public SessionTable<AdminClientSession> {
public:
    AdminSessionManager() : SessionTable("AdminSessionManager", "admin") {}
};

}  // namespace tarn
