/*
 * Answers decoded admin commands. handle dispatches on the command type and refuses any command
 * whose path holds a control byte. Otherwise it queries the seed and candidate lists, rewrites a
 * file's publishing settings, withdraws a file through its index, or hands part-file reports to
 * the collector. A single-file query for a file in neither list can return a held answer: its path
 * must pass the guard over the seed directories and the publish directory, and its status is
 * filled in later by the side-file check. Results are 0 on success, all ones for a refusal or a
 * failed write, or one of the named error codes.
 */
#include "distserver/admin/AdminCommandHandler.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "admincommand/AdminCmdDeleteFiles.h"
#include "admincommand/AdminCmdModifyFileStatus.h"
#include "admincommand/AdminCmdModifyResp.h"
#include "admincommand/AdminCmdPubDelFile.h"
#include "admincommand/AdminCmdQueryFileList.h"
#include "admincommand/AdminCmdQueryListResp.h"
#include "admincommand/AdminCmdReportPartFile.h"
#include "admincommand/AdminCmdReportPartFileResp.h"
#include "admincommand/AdminCmdRequestStorageFile.h"
#include "admincommand/AdminCmdSendStorageFile.h"
#include "admincommand/AdminCmdStorageDelFile.h"
#include "admincommand/AdminCmdStorageFileResp.h"
#include "common/ConfigWriter.h"
#include "common/DynamicConfiguration.h"
#include "common/FileInfo.h"
#include "common/LocalTime.h"
#include "common/Logging.h"
#include "common/Text.h"
#include "distserver/admin/AdminContext.h"
#include "distserver/admin/AdminSettings.h"
#include "distserver/catalogue/SeedFileIndex.h"
#include "distserver/catalogue/SeedFileList.h"

TARN_CLASS_LOGGER(AdminCommandHandler)

namespace tarn {

namespace {

std::string time_or_zero(uint32_t t) {
    // 0 stays the literal "0000"; any other value goes through time_string.
    return t == 0 ? std::string("0000") : time_string(static_cast<time_t>(t));
}

AdminQueryListItem item_of(const SeedFileInfo& record, uint8_t status) {
    AdminQueryListItem item;
    std::memcpy(item.cid, record.m_cid.data(), kIdSize);
    item.filesize = record.m_file_size;
    item.status = status;
    // uploaded is the sum of the two upload counters.
    item.uploaded = record.m_stat.m_total_p2p40_uploaded + record.m_stat.m_total_p2p50_uploaded;
    item.address = record.download_url();
    return item;
}

std::vector<std::string> guarded_roots(const AdminSettings& settings) {
    // The guarded roots are the configured seed directories plus the publish directory.
    std::vector<std::string> roots = settings.seed_dirs;
    roots.push_back(settings.pub_dir);
    return roots;
}

}  // namespace

AdminHeldQueryListResp::AdminHeldQueryListResp(AdminQueryListItem item,
                                               SideFileChecker::Subject subject)
    : m_subject(std::move(subject)) {
    // The result is 0 from the start; only the single item's status waits for the check.
    m_result = 0;
    m_items.push_back(std::move(item));
}

void AdminHeldQueryListResp::complete(bool holds) {
    // holds gives on-disk, anything else gives unknown. Only the first item is touched, which is
    // the one the constructor added.
    m_items[0].status = holds ? AdminQueryListItem::kOnDisk : AdminQueryListItem::kUnknown;
}

AdminCommandHandler::AdminCommandHandler(const AdminSettings& settings, AdminContext& context)
    : m_settings(settings),
      m_context(context),
      m_guard(guarded_roots(settings)),
      m_collector(settings, context, m_guard) {}

bool AdminCommandHandler::path_refused(const AdminCommand& command, const std::string& path,
                                       const std::string& peer) const {
    // Negative means no control byte was found; otherwise it is the byte's offset, used only for
    // the log.
    const int64_t at = AdminPathGuard::control_byte_at(path);
    if (at < 0)
        return false;
    // The path itself is not logged: its control bytes would break the log line.
    LOG4CPLUS_WARN(logger(), "refused '" << command.name() << "' from " << peer
                                         << ": its path holds the control byte "
                                         << static_cast<int>(static_cast<unsigned char>(path[at]))
                                         << " at offset " << at << ".");
    return true;
}

AdminCommandPtr AdminCommandHandler::handle(const AdminCommand& command, const std::string& peer) {
    // All bits set, the result sent for a refused command.
    constexpr auto kRefused = static_cast<uint32_t>(-1);
    // Each command that carries a path is checked before use. A refused command still gets its own
    // kind of answer, carrying the refusal result.
    switch (command.type_id()) {
        case kAdminQueryList: {
            // The static cast relies on type_id matching the concrete command class.
            const auto& query = static_cast<const AdminCmdQueryFileList&>(command);
            if (path_refused(command, query.m_filepath, peer)) {
                auto answer = std::make_unique<AdminCmdQueryListResp>();
                answer->m_result = kRefused;
                return answer;
            }
            return handle_query_list(query);
        }
        case kAdminModifyStatus:
            return handle_modify_status(static_cast<const AdminCmdModifyFileStatus&>(command));
        case kAdminReportPartFile: {
            const auto& report = static_cast<const AdminCmdReportPartFile&>(command);
            if (path_refused(command, report.m_filepath, peer))
                return std::make_unique<AdminCmdReportPartFileResp>(kRefused);
            // The collector's signed result is sent as unsigned, so -1 becomes all ones.
            const int32_t result = m_collector.handle_report_part_file(report);
            return std::make_unique<AdminCmdReportPartFileResp>(static_cast<uint32_t>(result));
        }
        case kAdminRequestStorageFile:
            if (path_refused(command,
                             static_cast<const AdminCmdRequestStorageFile&>(command).m_filepath,
                             peer)) {
                return std::make_unique<AdminCmdStorageFileResp>(kRefused);
            }
            // Storage requests are only logged and answered with 0.
            LOG4CPLUS_INFO(logger(), "receive AdminCmdRequestStorageFile from "
                                         << peer << "and content: " << command.describe());
            return std::make_unique<AdminCmdStorageFileResp>(0);
        case kAdminSendStorageFile:
            if (path_refused(command,
                             static_cast<const AdminCmdSendStorageFile&>(command).m_filepath,
                             peer)) {
                return std::make_unique<AdminCmdStorageFileResp>(kRefused);
            }
            LOG4CPLUS_INFO(logger(), "receive AdminCmdSendStorageFile from "
                                         << peer << "and content: " << command.describe());
            return std::make_unique<AdminCmdStorageFileResp>(0);
        case kAdminSendSeedFileList:
            // Answered 0 without reading anything from the command.
            return std::make_unique<AdminCmdStorageFileResp>(0);
        case kAdminPubDelFile: {
            const auto& unpublish = static_cast<const AdminCmdPubDelFile&>(command);
            if (path_refused(command, unpublish.m_filepath, peer))
                return std::make_unique<AdminCmdStorageFileResp>(kRefused);
            return handle_pub_del_file(unpublish, peer);
        }
        case kAdminStorageDelFile:
            return handle_storage_del_file(static_cast<const AdminCmdStorageDelFile&>(command),
                                           peer);
        default:
            // An unknown type gets null, which the session treats as an error and ends the
            // connection.
            return nullptr;
    }
}

void AdminCommandHandler::add_items(const SeedFileList& list, uint8_t status,
                                    AdminCmdQueryListResp& answer) const {
    // Entries for which at gives null are skipped.
    const int n = list.size();
    for (int i = 0; i < n; ++i) {
        if (const SeedFileInfo* record = list.at(i))
            answer.m_items.push_back(item_of(*record, status));
    }
}

AdminCommandPtr AdminCommandHandler::handle_query_list(const AdminCmdQueryFileList& command) {
    LOG4CPLUS_INFO(logger(),
                   "begin to handle 'QUERYLIST' cmd, cmd content is: " << command.describe());
    auto answer = std::make_unique<AdminCmdQueryListResp>();
    const uint8_t by_what = command.m_by_what;
    // Valid queries are any list selector from seed-only to both, or a single-file query with a
    // non-zero size. A single-file query of size 0 gets kInvalidQuery.
    const bool valid = (by_what >= AdminCmdQueryFileList::kSeedList &&
                        by_what <= AdminCmdQueryFileList::kBothLists) ||
                       (by_what == AdminCmdQueryFileList::kOneFile && command.m_filesize > 0);
    if (!valid) {
        LOG4CPLUS_WARN(logger(),
                       "command 'QUERYLIST' parameters is invalid: " << command.describe());
        answer->m_result = kInvalidQuery;
        return answer;
    }
    answer->m_result = 0;
    // When both lists are asked for, seed items come first and candidates follow.
    if (by_what == AdminCmdQueryFileList::kSeedList || by_what == AdminCmdQueryFileList::kBothLists)
        add_items(m_context.seeds, AdminQueryListItem::kSeed, *answer);
    if (by_what == AdminCmdQueryFileList::kCandidateList ||
        by_what == AdminCmdQueryFileList::kBothLists) {
        add_items(m_context.candidates, AdminQueryListItem::kCandidate, *answer);
    }
    // List queries end here; the rest looks up one file by size and content id.
    if (by_what != AdminCmdQueryFileList::kOneFile)
        return answer;

    for (auto [list, status] :
         {std::make_pair(&m_context.seeds, AdminQueryListItem::kSeed),
          std::make_pair(&m_context.candidates, AdminQueryListItem::kCandidate)}) {
        // at gives null for a miss, and seeds are searched before candidates, so a file in both is
        // reported as a seed.
        if (const SeedFileInfo* record =
                list->at(list->find_by_cid(command.m_filesize, command.m_cid))) {
            answer->m_items.push_back(item_of(*record, status));
            return answer;
        }
    }
    // In neither list: the item is built from the query itself, with an unknown status until
    // checked.
    AdminQueryListItem item;
    std::memcpy(item.cid, command.m_cid, kIdSize);
    item.filesize = command.m_filesize;
    item.status = AdminQueryListItem::kUnknown;
    std::string path = command.m_filepath;
    // Backslashes become slashes, so backslash-separated paths split like the others.
    std::replace(path.begin(), path.end(), '\\', '/');
    // With no path there is nothing to check, and the unknown item goes back at once.
    if (path.empty()) {
        answer->m_items.push_back(std::move(item));
        return answer;
    }
    // The check reads the whole file; a path outside the served directories is not looked at.
    // The side files are the named path's: a link's own, not those beside its target.
    SideFileChecker::Subject subject;
    std::string side_dir;
    const std::string name = base_name(path);
    // An empty name, ".", or ".." names a directory rather than a file and is refused.
    const bool named_dir = name.empty() || name == "." || name == "..";
    if (named_dir || !m_guard.allows(path, &subject.path) ||
        !m_guard.allows(path.find('/') == std::string::npos ? "." : parent_dir(path), &side_dir)) {
        LOG4CPLUS_WARN(logger(), "refused 'QUERYLIST' for path '"
                                     << command.m_filepath
                                     << "': it is not inside the seed or collect directories.");
        answer->m_result = kInvalidQuery;
        return answer;
    }
    // Joins the approved directory and the base name, adding a slash only when needed. For
    // example, /seeds and a.bin give /seeds/a.bin, while / and a.bin give /a.bin.
    subject.side_path = side_dir + (side_dir.back() == '/' ? "" : "/") + name;
    // The answer waits in the session until the side-file check completes it.
    return std::make_unique<AdminHeldQueryListResp>(std::move(item), std::move(subject));
}

bool AdminCommandHandler::write_publishing_settings(const std::string& path,
                                                    const AdminCmdModifyFileStatus& command) {
    // The settings file sits beside the data file, under its path with .conf appended.
    const std::string conf_path = path + ".conf";
    // Only a regular file of that name is brought up to date; a link in its place is neither
    // read nor written through: the new file replaces the link.
    ConfigWriter writer;
    struct stat st;
    // An existing regular file is loaded first so that keys not set below are kept. A failed load
    // is only logged, and the save goes on with just the new keys.
    if (::lstat(conf_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !writer.load(conf_path))
        LOG4CPLUS_WARN(logger(), "failed to load configuration file '" << conf_path << "'!");
    writer.set_string("distfiles.pub.active", "1");
    writer.set_string("distfiles.pub.starttime", time_or_zero(command.m_start_time).c_str());
    writer.set_string("distfiles.pub.stoptime", time_or_zero(command.m_stop_time).c_str());
    writer.set_int("distfiles.pub.priority", command.m_priority);
    // The unsigned speed is stored through a signed int.
    writer.set_int("distfiles.pub.min.delivery.speed",
                   static_cast<int32_t>(command.m_min_delivery_speed));
    writer.set_int("distfiles.pub.file.type", command.m_type);
    // The writer replaces the file whole, so a crash or a full disk never leaves it cut short.
    if (!writer.save(conf_path.c_str()))
        return false;
    DynamicConfiguration& dyna = m_context.dyna_conf;
    if (!dyna.add(conf_path, true))
        dyna.update(conf_path);
    return true;
}

AdminCommandPtr AdminCommandHandler::handle_modify_status(const AdminCmdModifyFileStatus& command) {
    LOG4CPLUS_INFO(logger(),
                   "begin to handle 'MODIFYSTATUS' cmd, cmd content is: " << command.describe());
    auto answer = std::make_unique<AdminCmdModifyResp>("MODIFYSTATUS_RESP", kAdminModifyStatusResp);
    const SeedFileInfo* record = nullptr;
    // Seeds are searched first, and the first list with a match wins.
    for (SeedFileList* list : {&m_context.seeds, &m_context.candidates}) {
        record = list->at(list->find_by_cid(command.m_filesize, command.m_cid));
        if (record != nullptr)
            break;
    }
    if (record == nullptr) {
        answer->m_result = kUnknownFile;
        return answer;
    }
    // The settings are written beside the data file at the path in its record.
    if (!write_publishing_settings(record->m_path, command)) {
        LOG4CPLUS_WARN(logger(),
                       "failed to write publishing settings of '" << record->m_path << "'.");
        answer->m_result = static_cast<uint32_t>(-1);
        return answer;
    }
    const int64_t now = m_context.seeds.settings().wall_now();
    // A stop time of 0 is treated like one in the future. This decides only the log line; the
    // reply is 0 either way.
    if (command.m_stop_time == 0 || static_cast<int64_t>(command.m_stop_time) > now) {
        LOG4CPLUS_INFO(logger(), "sync to mirror cmd is: " << command.describe() << " type is: "
                                                           << static_cast<int>(command.m_type));
    }
    answer->m_result = 0;
    return answer;
}

AdminCommandPtr AdminCommandHandler::handle_pub_del_file(const AdminCmdPubDelFile& command,
                                                         const std::string& peer) {
    LOG4CPLUS_INFO(logger(), "receive AdminCmdPubDelFile from " << peer);
    // Starts at 0 and is changed only on failure.
    auto answer = std::make_unique<AdminCmdStorageFileResp>(0);
    // A seed file in any state (in service or not, collected since the last pass and not
    // indexed yet, being identified again) and a candidate are withdrawn alike: the marker is
    // written whether an index exists yet or not, and no index written later goes over it.
    const SeedFileInfo* record = nullptr;
    for (const SeedFileList* list : {&m_context.seeds, &m_context.candidates}) {
        // Looked up by GCID here, whereas the modify command looks up by CID.
        record = list->at(list->find_by_gcid(command.m_filesize, command.m_gcid));
        if (record != nullptr)
            break;
    }
    if (record == nullptr) {
        LOG4CPLUS_WARN(logger(), "nothing withdrawn: no seed file or candidate of "
                                     << command.m_filesize << " bytes has GCID "
                                     << hex_encode(command.m_gcid, kIdSize) << ".");
        answer->m_result = kUnknownFile;
        return answer;
    }
    const std::string index_path = record->index_path();
    // The index no longer parses with this text in it, so the next load drops the file.
    if (!SeedFileIndex::withdraw(index_path, command.m_filepath)) {
        LOG4CPLUS_WARN(logger(), "open file " << index_path << " fail !!!");
        answer->m_result = static_cast<uint32_t>(-1);
        return answer;
    }
    LOG4CPLUS_INFO(logger(), "seedfile '" << record->m_path << "' withdrawn, its index '"
                                          << index_path << "' written over.");
    return answer;
}

AdminCommandPtr AdminCommandHandler::handle_storage_del_file(const AdminCmdStorageDelFile& command,
                                                             const std::string& peer) {
    LOG4CPLUS_INFO(logger(), "receive AdminCmdStorageDelFile from " << peer);
    SeedFileList& seeds = m_context.seeds;
    const int index = seeds.find_by_gcid(command.m_filesize, command.m_gcid);
    const SeedFileInfo* record = seeds.at(index);
    // Only a file out of service is removed; a miss or a file in service is left alone, and the
    // reply is 0 in every case.
    if (record != nullptr && !record->m_in_service) {
        // The entry is copied before remove_seedfile, because record points into the list, which
        // that call changes.
        AdminDelFileEntry entry;
        std::memcpy(entry.cid, record->m_cid.data(), kIdSize);
        entry.filesize = record->m_file_size;
        entry.filepath = record->m_path;
        // The file stays on disk: withdrawn as unpublish withdraws one, it stays out of later
        // passes and restarts instead of coming back out of service.
        const std::string index_path = record->index_path();
        if (!SeedFileIndex::withdraw(index_path, record->m_path))
            LOG4CPLUS_WARN(logger(), "open file " << index_path << " fail !!!");
        LOG4CPLUS_INFO(logger(), "seedfile '" << record->m_path
                                              << "' deleted from the catalogue, its index '"
                                              << index_path << "' withdrawn.");
        seeds.remove_seedfile(index);
        // The report callback is optional; when it is empty, nothing is reported.
        if (m_context.report_deleted_file)
            m_context.report_deleted_file(entry);
    }
    return std::make_unique<AdminCmdStorageFileResp>(0);
}

}  // namespace tarn
