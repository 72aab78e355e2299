#pragma once
// Owner of the admin port's sessions, by socket. Main thread only.
#include "common/SessionTable.h"
#include "distserver/admin/AdminClientSession.h"

namespace tarn {

class AdminSessionManager : public SessionTable<AdminClientSession> {
public:
    AdminSessionManager() : SessionTable("AdminSessionManager", "admin") {}
};

}  // namespace tarn
