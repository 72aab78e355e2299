#pragma once
// What the server does for each command of the admin port, and the answer it gives. Shared by
// every admin session; main thread only.
#include <cstdint>
#include <string>

#include "admin/AdminCommand.h"
#include "admin/AdminPathGuard.h"
#include "admin/PartFileCollector.h"

namespace tarn {

class AdminCmdModifyFileStatus;
class AdminCmdPubDelFile;
class AdminCmdQueryFileList;
class AdminCmdQueryListResp;
class AdminCmdStorageDelFile;
class SeedFileList;
struct AdminContext;
struct AdminSettings;

class AdminCommandHandler {
public:
    // Result of MODIFYSTATUS_RESP for a file the server does not know.
    static constexpr uint32_t kUnknownFile = 1;
    // Result of QUERYLIST_RESP for parameters it does not take.
    static constexpr uint32_t kInvalidQuery = 1;

    AdminCommandHandler(const AdminSettings& settings, AdminContext& context);

    // The answer to a command from the client at `peer` (dotted address); null for a command
    // the admin port does not take, which ends the connection.
    AdminCommandPtr handle(const AdminCommand& command, const std::string& peer);

    // Status 4 of a QUERYLIST item: `path` exists with a ".md5" file and without a ".xcid" file
    // beside it, and its MD5 differs from the one the ".md5" file gives.
    static bool side_file_check(const std::string& path);

    const AdminPathGuard& path_guard() const { return m_guard; }
    PartFileCollector& collector() { return m_collector; }

private:
    AdminCommandPtr handle_query_list(const AdminCmdQueryFileList& command);
    AdminCommandPtr handle_modify_status(const AdminCmdModifyFileStatus& command);
    AdminCommandPtr handle_pub_del_file(const AdminCmdPubDelFile& command, const std::string& peer);
    AdminCommandPtr handle_storage_del_file(const AdminCmdStorageDelFile& command,
                                            const std::string& peer);
    // Writes "<path>.conf" and reloads it; false when it could not be written.
    bool write_publishing_settings(const std::string& path,
                                   const AdminCmdModifyFileStatus& command);
    void add_items(const SeedFileList& list, uint8_t status, AdminCmdQueryListResp& answer) const;

    const AdminSettings& m_settings;
    AdminContext& m_context;
    AdminPathGuard m_guard;
    PartFileCollector m_collector;
};

}  // namespace tarn
