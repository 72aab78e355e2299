#pragma once
// What the server does for each command of the admin port, and the answer it gives. Shared by
// every admin session; main thread only.
#include <cstdint>
#include <string>

#include "admincommand/AdminCmdQueryListResp.h"
#include "admincommand/AdminCommand.h"
#include "distserver/admin/AdminPathGuard.h"
#include "distserver/admin/PartFileCollector.h"
#include "distserver/admin/SideFileChecker.h"

namespace tarn {

class AdminCmdModifyFileStatus;
class AdminCmdPubDelFile;
class AdminCmdQueryFileList;
class AdminCmdStorageDelFile;
class SeedFileList;
struct AdminContext;
struct AdminSettings;

// The answer to a QUERYLIST for one file the catalogue does not know, by its path: it waits
// for the side-file check of that path (SideFileChecker, which reads the whole file) and its
// one item turns to status 4 when the check holds.
class AdminHeldQueryListResp : public AdminCmdQueryListResp {
public:
    AdminHeldQueryListResp(AdminQueryListItem item, SideFileChecker::Subject subject);

    // The file as resolved, and its side files beside the path as named (in its resolved
    // directory): requests that name one file in the same way share its check.
    const SideFileChecker::Subject& subject() const { return m_subject; }
    void complete(bool holds);

private:
    SideFileChecker::Subject m_subject;
};

class AdminCommandHandler {
public:
    // Result of MODIFYSTATUS_RESP and of the answer to AdminCmdPubDelFile for a file the server
    // does not know.
    static constexpr uint32_t kUnknownFile = 1;
    // Result of QUERYLIST_RESP for parameters it does not take.
    static constexpr uint32_t kInvalidQuery = 1;

    AdminCommandHandler(const AdminSettings& settings, AdminContext& context);

    // The answer to a command from the client at `peer` (dotted address); null for a command
    // the admin port does not take, which ends the connection. An AdminHeldQueryListResp
    // waits for its check before it is sent.
    AdminCommandPtr handle(const AdminCommand& command, const std::string& peer);

    const AdminPathGuard& path_guard() const { return m_guard; }
    PartFileCollector& collector() { return m_collector; }

private:
    // True (logged) when `path` holds a NUL or another control byte: the command is then
    // answered with -1 before any file is looked at.
    bool path_refused(const AdminCommand& command, const std::string& path,
                      const std::string& peer) const;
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
