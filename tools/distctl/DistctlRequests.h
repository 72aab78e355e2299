#pragma once
// The admin commands distctl sends, built from its options.
#include <cstdint>
#include <optional>
#include <string>

#include "admincommand/AdminCommand.h"
#include "distctl/DistctlOptions.h"

namespace tarn::distctl {

// Content identifiers of a file, as 40 hex digits, and its size.
struct FileIds {
    std::string cid;
    std::string gcid;
    uint64_t size = 0;
};

// The publishing settings MODIFYSTATUS writes, all of them: the options given, completed with the
// current values.
struct PublishSettings {
    std::optional<uint32_t> start_time;
    std::optional<uint32_t> stop_time;
    std::optional<uint8_t> priority;
    std::optional<uint32_t> min_speed;
    std::optional<uint8_t> type;
};

// QUERYLIST for the lists (`list`) or for one file (`query`, and the GCID look-up of `delete`
// and `unpublish`).
AdminCommandPtr build_list_query(const Options& options);
AdminCommandPtr build_file_query(const std::string& cid, uint64_t size, const std::string& path);
// MODIFYSTATUS with the publishing settings; each must be set.
AdminCommandPtr build_modify_status(const std::string& cid, uint64_t size,
                                    const PublishSettings& settings);
// ReportPartFile: the delivery of the file at `path` ended complete, so the server collects it.
AdminCommandPtr build_publish(const std::string& path, const FileIds& ids);
// AdminCmdStorageDelFile and AdminCmdPubDelFile.
AdminCommandPtr build_delete(const FileIds& ids);
AdminCommandPtr build_unpublish(const FileIds& ids, const std::string& text);

}  // namespace tarn::distctl
