/*
 * Handles ReportPartFile on the main thread, keeping the seed catalogue and the files on disk in
 * step with a delivery. handle_report_part_file normalises the reported path and derives its
 * part-file name. It checks both names against the path guard and dispatches on the reported state
 * to delivering, completed or abandoned; each looks up the record found by size and CID. A
 * complete delivery passes loadable, then collect_file renames it into the collect directory or
 * hands a cross-device move to the mover. The catalogue then takes a new record, or give_back
 * undoes the rename.
 */
#include "distserver/admin/PartFileCollector.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "admincommand/AdminCmdReportPartFile.h"
#include "common/FileInfo.h"
#include "common/Logging.h"
#include "common/Text.h"
#include "distserver/admin/AdminContext.h"
#include "distserver/admin/AdminPathGuard.h"
#include "distserver/admin/AdminSettings.h"
#include "distserver/catalogue/MvFileResultHandler.h"
#include "distserver/catalogue/MvFileThread.h"
#include "distserver/catalogue/SeedFileList.h"
#include "distserver/catalogue/SeedFileListLoader.h"

TARN_CLASS_LOGGER(PartFileCollector)

namespace tarn {

namespace {

constexpr const char* kPartSuffix = ".td";

// Copies kIdSize bytes, so the command's CID and GCID fields must hold at least that many.
ContentId id_of(const uint8_t* bytes) {
    ContentId id{};
    std::memcpy(id.data(), bytes, kIdSize);
    return id;
}

// Any directory entry, a dangling link included, takes a name.
bool name_taken(const std::string& path) {
    // Uses lstat rather than stat, so a link whose target is gone still blocks its name and is
    // never replaced by the rename.
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

void remove_file(const std::string& path) {
    // A file already gone (ENOENT) is what cleanup wants, so only other errors are logged.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        LOG4CPLUS_WARN(logger(), "remove file '" << path << "' failed, errno=" << errno);
    }
}

}  // namespace

PartFileCollector::PartFileCollector(const AdminSettings& settings, AdminContext& context,
                                     const AdminPathGuard& guard)
    : m_settings(settings), m_context(context), m_guard(guard) {}

int32_t PartFileCollector::handle_report_part_file(const AdminCmdReportPartFile& command) {
    // The policy check comes first, so such a server neither logs nor touches the catalogue, and
    // the client sees result 0.
    if (m_settings.pubserver_policy != 0)
        return 0;
    LOG4CPLUS_INFO(logger(),
                   "begin to handle 'ReportPartFile' cmd, cmd content is: " << command.describe());
    // The lookup goes by size and CID, not by path. The index may be negative when the catalogue
    // has no such file; the handlers test both it and the record seeds.at gives for it.
    const int index = m_context.seeds.find_by_cid(command.m_filesize, command.m_cid);
    std::string path = command.m_filepath;
    // Example: a reported 'dir\a.mkv' becomes 'dir/a.mkv' with the working name 'dir/a.mkv.td'; a
    // path already ending in '.td' is its own working name.
    std::replace(path.begin(), path.end(), '\\', '/');
    const std::string working = ends_with(path, kPartSuffix) ? path : path + kPartSuffix;
    LOG4CPLUS_INFO(logger(), "filepath is: " << working);
    // Everything below may delete, move or replace files under these two names.
    if (!m_guard.allows(path) || !m_guard.allows(working)) {
        LOG4CPLUS_WARN(logger(), "refused 'ReportPartFile' for path '"
                                     << command.m_filepath
                                     << "': it is not inside the seed or collect directories.");
        return kFailed;
    }
    if (!m_guard.allows_file(path) || !m_guard.allows_file(working)) {
        LOG4CPLUS_WARN(logger(), "refused 'ReportPartFile' for path '"
                                     << command.m_filepath
                                     << "': it names a directory, not a file.");
        return kFailed;
    }
    // Ended with the complete ratio is the only completed case. An end at any other ratio, and any
    // state not named here, falls through to abandoned, which deletes the part file.
    if (command.m_stat == AdminCmdReportPartFile::kDelivering)
        return delivering(command, index, working);
    if (command.m_stat == AdminCmdReportPartFile::kEnded &&
        command.m_down_ratio == AdminCmdReportPartFile::kCompleteRatio) {
        return completed(command, index, path, working);
    }
    if (command.m_stat == AdminCmdReportPartFile::kIgnored)
        return 0;
    return abandoned(index, working);
}

int32_t PartFileCollector::delivering(const AdminCmdReportPartFile& command, int index,
                                      const std::string& working_path) {
    // With upload_unfinished 0 a running delivery is not published, and the answer is still 0.
    if (m_settings.upload_unfinished == 0)
        return 0;
    SeedFileList& seeds = m_context.seeds;
    SeedFileInfo* found = seeds.at(index);
    // A served complete copy outranks the part file: the answer is 2 and nothing changes.
    if (found != nullptr && !found->m_is_part_file && found->m_in_service)
        return kAlreadyComplete;
    // One part-file path per CID and size: a delivery of the same file under another path gets 3
    // and leaves the first record alone.
    if (found != nullptr && found->m_is_part_file && found->m_path != working_path) {
        LOG4CPLUS_WARN(logger(),
                       "report filepath: " << command.m_filepath
                                           << " not equal to old path: " << found->m_path);
        return kOtherPath;
    }
    std::vector<ByteRange> ranges;
    ranges.reserve(command.m_ranges.size());
    // The written block ranges become the record's byte ranges, which tell how far the file is
    // written.
    for (const BlockRange& r : command.m_ranges)
        ranges.push_back(ByteRange{r.position, r.length});
    if (file_exists(working_path)) {
        // Peers can download the written part from now on; an older record of the same part
        // file hands its statistics over.
        auto record =
            std::make_unique<SeedFileInfo>("666", working_path, command.m_filesize, command.m_cid,
                                           command.m_gcid, true, seeds.settings_ptr());
        record->m_part_ranges = std::move(ranges);
        seeds.update_seedfile(std::move(record));
    } else {
        // With no part file on disk, the record found for the CID would point at nothing, so it
        // goes along with the side files.
        if (index >= 0)
            seeds.remove_seedfile(index);
        MvFileResultHandler::remove_side_files(seeds.settings().system_file_path, working_path);
    }
    return 0;
}

int32_t PartFileCollector::completed(const AdminCmdReportPartFile& command, int index,
                                     const std::string& path, const std::string& working_path) {
    SeedFileList& seeds = m_context.seeds;
    SeedFileInfo* found = seeds.at(index);
    // Already served: the report needs no action and is answered 0, unlike delivering, which
    // answers 2 in this case.
    if (found != nullptr && !found->m_is_part_file && found->m_in_service)
        return 0;
    if (found != nullptr && !found->m_is_part_file) {
        // Out of service because cleaning chose it: publishing it again undoes the choice.
        if (!m_context.forget_cleaning_choice ||
            !m_context.forget_cleaning_choice(found->m_cid, found->m_file_size)) {
            LOG4CPLUS_WARN(logger(), "'" << path << "' is the file '" << found->m_path
                                         << "' cleaning took out of service, and the choice "
                                            "could not be withdrawn; not collected.");
            return kFailed;
        }
        // The record's copy counts as intact only when its identity was recorded and still matches
        // the file now at its path.
        if (found->m_identity.known && FileIdentity::of(found->m_path) == found->m_identity) {
            // The catalogue's own copy is served again where it lies; the published one is a
            // second copy, left where it is (a pass moves it into the repeat directory as it
            // moves any other): a collected copy would be that repeat instead.
            seeds.set_in_service(index, true);
            LOG4CPLUS_INFO(logger(), "seed file (path=" << found->m_path
                                                        << ") is back in service, published as '"
                                                        << path << "'.");
            if (seeds.settings().announce_new_file)
                seeds.settings().announce_new_file(*found);
            return 0;
        }
        // Its copy is gone or changed: the published file takes its place.
        seeds.remove_seedfile(index);
        index = -1;
        found = nullptr;
    }
    // Checked before anything moves, so a file the next load would drop stays where the client
    // left it.
    if (!loadable(path))
        return kFailed;
    int handle = -1;
    uint64_t part_uploaded = 0;
    if (found != nullptr && found->m_is_part_file) {
        // The part-file record stays in place until the complete record replaces it and takes
        // over its statistics; only its descriptor is handed on, to be closed before the move.
        handle = std::exchange(found->m_file_handle, -1);
        part_uploaded = found->m_stat.m_total_p2p50_uploaded;
        LOG4CPLUS_INFO(logger(), "collect file '" << found->m_path << "' successful ");
    }
    const ContentId cid = id_of(command.m_cid);
    const ContentId gcid = id_of(command.m_gcid);
    std::string target;
    const Collect collected = collect_file(path, command.m_filesize, cid, gcid, handle, target);
    if (collected != Collect::done) {
        // On failure or a hand-off the old part record is removed. For handed_to_mover the mover's
        // result adds the complete file later, so 0 is answered.
        if (index >= 0) {
            LOG4CPLUS_WARN(logger(), "delete index " << index << " and filepath = "
                                                     << (found != nullptr ? found->m_path : ""));
            seeds.remove_seedfile(index);
        }
        return collected == Collect::handed_to_mover ? 0 : kFailed;
    }
    auto record = std::make_unique<SeedFileInfo>("666", target, command.m_filesize, cid.data(),
                                                 gcid.data(), false, seeds.settings_ptr());
    // The catalogue announces the file to the hub reporting as it takes it.
    if (!seeds.update_seedfile(std::move(record))) {
        // Only a done collection reaches here, and its rename freed `path`, so moving back stays
        // on the same file system.
        give_back(target, path);
        // The part-file record stood for a delivery that is over; its descriptor is gone.
        const int part = seeds.find_by_cid(command.m_filesize, command.m_cid);
        const SeedFileInfo* left = seeds.at(part);
        if (left != nullptr && left->m_is_part_file)
            seeds.remove_seedfile(part);
        return kFailed;
    }
    // Gets the upload count read from the part record before collection, 0 when there was no part
    // record.
    if (m_context.write_finishing_stat)
        m_context.write_finishing_stat(target, command.m_filesize, part_uploaded);
    // The side files go by the working ('.td') name they were kept under, not the collected name.
    if (!m_settings.coll_bystorage)
        MvFileResultHandler::remove_side_files(seeds.settings().system_file_path, working_path);
    return 0;
}

bool PartFileCollector::loadable(const std::string& path) const {
    struct stat st;
    // A path lstat cannot read, or one that is not a regular file, passes here and is rejected
    // later by collect_file. A regular file one byte under kMinSeedFileSize is refused.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) < SeedFileListLoader::kMinSeedFileSize) {
        LOG4CPLUS_WARN(logger(), "'" << path << "' has " << st.st_size
                                     << " bytes, fewer than a seed file has, not collected.");
        return false;
    }
    // Named by its CID, a collected file is loaded whatever its name was.
    if (m_context.seeds.settings().only_media_file && !m_settings.named_bycid &&
        !SeedFileIdentifier::is_media_file(base_name(path))) {
        LOG4CPLUS_WARN(logger(), "'" << path
                                     << "' has no media file name and only media files are "
                                        "loaded, not collected.");
        return false;
    }
    return true;
}

int32_t PartFileCollector::abandoned(int index, const std::string& working_path) {
    SeedFileList& seeds = m_context.seeds;
    SeedFileInfo* found = seeds.at(index);
    // A complete record is not the abandoned delivery: answering 2 leaves both it and the working
    // file alone.
    if (found != nullptr && !found->m_is_part_file)
        return kAlreadyComplete;
    if (found != nullptr)
        seeds.remove_seedfile(index);
    // Removed whether or not a record existed, so a part file the catalogue never knew is cleaned
    // up too.
    remove_file(working_path);
    MvFileResultHandler::remove_side_files(seeds.settings().system_file_path, working_path);
    return 0;
}

void PartFileCollector::give_back(const std::string& target, const std::string& path) {
    // A collected file the catalogue does not take would be served by nobody and named by no
    // list: it goes back where the client left it, which the rename just freed.
    if (std::rename(target.c_str(), path.c_str()) == 0) {
        LOG4CPLUS_WARN(logger(), "collected file '" << target
                                                    << "' could not be added to the catalogue, "
                                                       "moved back to '"
                                                    << path << "'.");
    } else {
        LOG4CPLUS_ERROR(logger(), "collected file '" << target
                                                     << "' could not be added to the catalogue "
                                                        "nor moved back to '"
                                                     << path << "', errno=" << errno);
    }
}

std::string PartFileCollector::target_directory(uint64_t size) {
    std::string dir = m_settings.pub_dir;
    // Empty means there is no collect directory, and collect_file then refuses the file.
    if (dir.empty())
        return dir;
    if (m_settings.usedividedir_flag == 1 && m_settings.speed_filedir_num > 0) {
        LOG4CPLUS_INFO(logger(), "g_app.use_divide_dir() '" << m_settings.usedividedir_flag << "'");
        // Example: 1,000,003 bytes with speed_filedir_num 50 gives 1000003 % 50 = 3, so
        // 'divide_part_3/' under pub_dir; the same size always lands in the same sub-directory.
        dir += "divide_part_" +
               std::to_string(size % static_cast<uint64_t>(m_settings.speed_filedir_num)) + "/";
        LOG4CPLUS_DEBUG(logger(), "mkdir target_part " << dir);
        if (!dir_exists(dir)) {
            // Only the sub-directory is created, so pub_dir itself must exist; EEXIST covers a
            // creation between the check and mkdir.
            const int ret = ::mkdir(dir.c_str(), 0755);
            if (ret != 0 && errno != EEXIST) {
                LOG4CPLUS_WARN(
                    logger(), "mkdir " << dir << " fail and ret = " << ret << " error = " << errno);
                return std::string();
            }
        }
    }
    return dir;
}

PartFileCollector::Collect PartFileCollector::collect_file(const std::string& path, uint64_t size,
                                                           const ContentId& cid,
                                                           const ContentId& gcid, int& handle,
                                                           std::string& target) {
    // Cleared first, so `target` is empty for every result except done.
    target.clear();
    // The descriptor is closed before the rename whatever the outcome, and the caller's copy is
    // set to -1.
    if (handle >= 0) {
        ::close(handle);
        handle = -1;
    }
    // A directory or a link named here would be moved whole, or moved without its file.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        LOG4CPLUS_WARN(logger(), "'" << path << "' is not a regular file, not collected.");
        return Collect::failed;
    }
    const std::string dir = target_directory(size);
    if (dir.empty()) {
        LOG4CPLUS_WARN(logger(), "no collect directory for '" << path << "', not collected.");
        return Collect::failed;
    }
    std::string name =
        m_settings.named_bycid ? hex_encode(cid.data(), cid.size()) : base_name(path);
    std::string candidate = dir + name;
    LOG4CPLUS_INFO(logger(), "target_part '" << candidate << "'");
    MvFileThread* mover = m_context.mover;
    // Example: with 'a.mkv' and 'a.mkv1' taken, the file becomes 'a.mkv11'. Names the mover has
    // yet to create count as taken, so two cross-device collections never pick the same target.
    while (name_taken(candidate) ||
           (mover != nullptr && mover->is_pending_destination(candidate))) {
        candidate += "1";
    }
    if (std::rename(path.c_str(), candidate.c_str()) == 0) {
        target = candidate;
        return Collect::done;
    }
    // EXDEV means the collect directory is on another file system, where rename cannot move files;
    // any other error ends the collection.
    if (errno != EXDEV) {
        LOG4CPLUS_WARN(logger(), "move file '" << path << "' to '" << candidate
                                               << "' failed, errno=" << errno);
        return Collect::failed;
    }
    LOG4CPLUS_INFO(logger(), "mvfilethread mv file " << path << " to " << candidate);
    if (mover == nullptr) {
        LOG4CPLUS_WARN(logger(), "MvFileThread::get_instance() fail !!!!!");
        return Collect::failed;
    }
    // The mover gets the IDs and the size so that its result can add the file to the catalogue.
    if (!mover->add_file(path, candidate, cid.data(), gcid.data(), size)) {
        LOG4CPLUS_WARN(logger(),
                       "the file mover refused to move '" << path << "' to '" << candidate << "'.");
        return Collect::failed;
    }
    return Collect::handed_to_mover;
}

}  // namespace tarn
