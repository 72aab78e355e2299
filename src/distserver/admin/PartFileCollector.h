#pragma once
// Files delivered to the server in parts: ReportPartFile tells where a delivery stands. While a
// file is being delivered its part file (the reported path with ".td") is offered to peers as far
// as it is written; a complete delivery is collected into the collect directory and published;
// a delivery that ended without a complete file is cleaned up.
#include <cstdint>
#include <string>

#include "distserver/catalogue/SeedFileInfo.h"

namespace tarn {

class AdminCmdReportPartFile;
class AdminPathGuard;
struct AdminContext;
struct AdminSettings;

class PartFileCollector {
public:
    // Results of ReportPartFileResp besides 0: the file is complete and served already (2), a
    // part file of the same file is delivered under another path (3), the command was refused
    // or the collection failed (-1).
    static constexpr int32_t kAlreadyComplete = 2;
    static constexpr int32_t kOtherPath = 3;
    static constexpr int32_t kFailed = -1;

    enum class Collect { done, handed_to_mover, failed };

    PartFileCollector(const AdminSettings& settings, AdminContext& context,
                      const AdminPathGuard& guard);

    // The result code of the answer.
    int32_t handle_report_part_file(const AdminCmdReportPartFile& command);

    // Moves a complete regular file into the collect directory under a name no other file has
    // (the file's own name or its CID, with "1" appended while the name is taken). `handle` is
    // the part file's open descriptor, closed here. done: `target` is the new path;
    // handed_to_mover: the move continues on the mover's thread (the target is another file
    // system), whose result adds the file later.
    Collect collect_file(const std::string& path, uint64_t size, const ContentId& cid,
                         const ContentId& gcid, int& handle, std::string& target);

private:
    int32_t delivering(const AdminCmdReportPartFile& command, int index,
                       const std::string& working_path);
    int32_t completed(const AdminCmdReportPartFile& command, int index, const std::string& path,
                      const std::string& working_path);
    int32_t abandoned(int index, const std::string& working_path);
    // False (logged) when the next load would drop the file: it is smaller than a seed file,
    // or its name is not a media file's where only those are loaded.
    bool loadable(const std::string& path) const;
    // Moves a collected file the catalogue refused from `target` back to `path`.
    void give_back(const std::string& target, const std::string& path);
    // The collect directory, with its divided sub-directory created when one is used; empty
    // when there is none.
    std::string target_directory(uint64_t size);

    const AdminSettings& m_settings;
    AdminContext& m_context;
    const AdminPathGuard& m_guard;
};

}  // namespace tarn
