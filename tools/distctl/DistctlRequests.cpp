#include "distctl/DistctlRequests.h"

#include "admincommand/AdminCmdModifyFileStatus.h"
#include "admincommand/AdminCmdPubDelFile.h"
#include "admincommand/AdminCmdQueryFileList.h"
#include "admincommand/AdminCmdReportPartFile.h"
#include "admincommand/AdminCmdStorageDelFile.h"
#include "common/Text.h"

namespace tarn::distctl {

namespace {

// The options were checked to hold 40 hex digits.
void set_id(uint8_t* id, const std::string& hex) {
    hex_decode(hex, id, kAdminIdLength);
}

}  // namespace

AdminCommandPtr build_list_query(const Options& options) {
    auto query = std::make_unique<AdminCmdQueryFileList>();
    query->m_by_what = options.list_by_what;
    return query;
}

AdminCommandPtr build_file_query(const std::string& cid, uint64_t size, const std::string& path) {
    auto query = std::make_unique<AdminCmdQueryFileList>();
    query->m_by_what = AdminCmdQueryFileList::kOneFile;
    set_id(query->m_cid, cid);
    query->m_filesize = size;
    query->m_filepath = path;
    return query;
}

AdminCommandPtr build_modify_status(const std::string& cid, uint64_t size,
                                    const PublishSettings& settings) {
    auto modify = std::make_unique<AdminCmdModifyFileStatus>();
    set_id(modify->m_cid, cid);
    modify->m_filesize = size;
    modify->m_start_time = settings.start_time.value();
    modify->m_stop_time = settings.stop_time.value();
    modify->m_priority = settings.priority.value();
    modify->m_min_delivery_speed = settings.min_speed.value();
    modify->m_type = settings.type.value();
    return modify;
}

AdminCommandPtr build_publish(const std::string& path, const FileIds& ids) {
    auto report = std::make_unique<AdminCmdReportPartFile>();
    report->m_stat = AdminCmdReportPartFile::kEnded;
    report->m_down_ratio = AdminCmdReportPartFile::kCompleteRatio;
    report->m_filepath = path;
    report->m_filesize = ids.size;
    set_id(report->m_cid, ids.cid);
    set_id(report->m_gcid, ids.gcid);
    return report;
}

AdminCommandPtr build_delete(const FileIds& ids) {
    auto remove = std::make_unique<AdminCmdStorageDelFile>();
    set_id(remove->m_gcid, ids.gcid);
    set_id(remove->m_cid, ids.cid);
    remove->m_filesize = ids.size;
    return remove;
}

AdminCommandPtr build_unpublish(const FileIds& ids, const std::string& text) {
    auto withdraw = std::make_unique<AdminCmdPubDelFile>();
    set_id(withdraw->m_gcid, ids.gcid);
    set_id(withdraw->m_cid, ids.cid);
    withdraw->m_filesize = ids.size;
    withdraw->m_filepath = text;
    return withdraw;
}

}  // namespace tarn::distctl
