/*
 * Downloads one update file through the dynamically loaded download library and vouches for the
 * result. download takes a single task from creation through configuration and start, then polls
 * it until it ends, its deadline passes or the stop event is reset. Every exit after the task
 * exists goes through end_task, which stops and deletes it. check_file then compares the file on
 * disk with the size, and optionally the identifiers, that the request announced, and deletes it
 * on any mismatch.
 */
#include "updwatch/UpdateDownloader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/Logging.h"
#include "common/Text.h"
#include "distserver/catalogue/FileUtil.h"
#include "fetchlib/fetchlib.h"
#include "updwatch/FetchLib.h"
#include "updwatch/StopEvent.h"

// The update monitor's lines are known to operators under this one logger name.
TARN_CLASS_LOGGER(SessionAdmin)

namespace tarn {
namespace {

// Any other state keeps the polling loop waiting.
bool task_ended(uint32_t state) {
    return state == FETCHLIB_TASK_STOPPED || state == FETCHLIB_TASK_SUCCEEDED ||
           state == FETCHLIB_TASK_FAILED;
}

// The file name a task reports, when it carries one.
std::string reported_name(const FetchTaskInfo& info) {
    // The length is clamped to the buffer's capacity, and strnlen then stops at the first NUL
    // inside it, so neither a too-large length nor a missing terminator reads past file_name.
    const size_t length = info.file_name_length < FETCHLIB_FILE_NAME_CAPACITY
                              ? info.file_name_length
                              : FETCHLIB_FILE_NAME_CAPACITY;
    return std::string(info.file_name, strnlen(info.file_name, length));
}

// The installer is run from the download directory, so its name must not lead out of it.
bool plain_file_name(const std::string& name) {
    // Rejects "", ".", ".." and any name with a '/', such as "../setup" or "sub/setup";
    // "setup.bin" passes.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

// A time limit of zero selects kDefaultTimeLimitSeconds. The value given here feeds both the
// library's own limit and the polling deadline.
UpdateDownloader::UpdateDownloader(FetchLib& lib, StopEvent& stop, uint32_t time_limit_seconds,
                                   std::chrono::milliseconds poll_interval)
    : m_lib(lib),
      m_stop(stop),
      m_time_limit_seconds(time_limit_seconds != 0 ? time_limit_seconds : kDefaultTimeLimitSeconds),
      m_poll_interval(poll_interval) {}

// request.file_name may be replaced by the name the library reports, so callers should read it
// after the call.
bool UpdateDownloader::download(Request& request) {
    // Older copies of the library lack the limit; the deadline below still applies to them.
    if (auto limit = m_lib.find<FetchSetDownloadTimeLimitFn>("set_download_time_limit")) {
        limit(m_time_limit_seconds);
    }
    auto register_client = m_lib.find<FetchRegisterClientFn>("register_client");
    if (register_client == nullptr) {
        LOG4CPLUS_WARN(logger(), "GetProcAddress register_client, return NULL");
        return false;
    }
    if (register_client(0) != 0) {
        LOG4CPLUS_WARN(logger(), "call register_client, return is not 0");
        return false;
    }
    auto create_new_task = m_lib.find<FetchCreateNewTaskFn>("create_new_task");
    if (create_new_task == nullptr) {
        LOG4CPLUS_WARN(logger(), "GetProcAddress create_new_task, return NULL");
        return false;
    }
    uint32_t task_id = 0;
    // Only the URL, directory and file name are passed, each with its byte length. The null and
    // zero pairs leave the other two string arguments without a value. task_id is filled in when
    // creation succeeds.
    const int32_t created = create_new_task(
        request.url.data(), static_cast<uint32_t>(request.url.size()), nullptr, 0, nullptr, 0,
        request.directory.data(), static_cast<uint32_t>(request.directory.size()),
        request.file_name.data(), static_cast<uint32_t>(request.file_name.size()), &task_id);
    if (created != 0) {
        LOG4CPLUS_ERROR(logger(), "create_new_task failure " << created);
        return false;
    }
    // From here on a failure leaves the task to the library's uninit, which the cycle calls.
    // Older copies of the library lack the bound; the size check after the download still holds.
    if (auto size_limit = m_lib.find<FetchSetTaskSizeLimitFn>("set_task_size_limit")) {
        // The announced size also bounds the task here; check_file compares the same size again
        // once the download has finished.
        if (size_limit(task_id, request.size) != 0) {
            LOG4CPLUS_WARN(logger(), "call set_task_size_limit, return not 0");
            return false;
        }
    }
    // An empty ca_file skips this step. A non-empty one fails the download when the library lacks
    // the function or refuses the file; there is no fallback to the default authorities.
    if (!request.ca_file.empty()) {
        auto ca_file = m_lib.find<FetchSetTaskCaFileFn>("set_task_ca_file");
        if (ca_file == nullptr || ca_file(task_id, request.ca_file.data(),
                                          static_cast<uint32_t>(request.ca_file.size())) != 0) {
            LOG4CPLUS_WARN(logger(), "the download library cannot take the authorities of "
                                         << request.ca_file);
            return false;
        }
    }
    auto set_thread_num = m_lib.find<FetchSetThreadNumFn>("set_thread_num");
    if (set_thread_num == nullptr) {
        LOG4CPLUS_WARN(logger(), "GetProcAddress set_thread_num, return NULL");
        return false;
    }
    if (set_thread_num(task_id, 1, 60) != 0) {
        LOG4CPLUS_WARN(logger(), "call set_thread_num, return not 0");
        return false;
    }
    auto set_report_strategy = m_lib.find<FetchSetReportStrategyFn>("set_report_strategy");
    if (set_report_strategy == nullptr) {
        LOG4CPLUS_WARN(logger(), "GetProcAddress set_report_strategy, return NULL");
        return false;
    }
    if (set_report_strategy(task_id, 1) != 0) {
        LOG4CPLUS_WARN(logger(), "call set_report_strategy, return not 0");
        return false;
    }
    auto start_task = m_lib.find<FetchStartTaskFn>("start_task");
    if (start_task == nullptr) {
        LOG4CPLUS_WARN(logger(), "GetProcAddress start_task, return NULL");
        return false;
    }
    if (start_task(task_id) != 0) {
        LOG4CPLUS_WARN(logger(), "call start_task, return not 0");
        return false;
    }

    auto query_task_info = m_lib.find<FetchQueryTaskInfoFn>("query_task_info");
    if (query_task_info == nullptr) {
        LOG4CPLUS_WARN(logger(), "GetProcAddress query_task_info, return NULL");
        return false;
    }
    // The deadline is measured on the steady clock, so changes to the wall clock do not move it.
    // kTimeLimitGrace is added on top of the same limit that was handed to the library.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::seconds(m_time_limit_seconds) + kTimeLimitGrace;
    FetchTaskInfo info;
    for (;;) {
        // The structure is cleared before each query, so fields the library leaves unset read as
        // zero instead of holding values from an earlier poll.
        std::memset(&info, 0, sizeof info);
        const int32_t rc = query_task_info(task_id, &info);
        if (rc != 0) {
            LOG4CPLUS_WARN(logger(), "call query_task_info, return " << rc);
            end_task(task_id);
            return false;
        }
        if (task_ended(info.state))
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            LOG4CPLUS_WARN(logger(), "download of " << request.url << " has not ended within "
                                                    << m_time_limit_seconds
                                                    << " seconds, stopping it");
            end_task(task_id);
            return false;
        }
        // The sleep returns false once the event is reset, and it wakes at once on that reset
        // rather than at the end of the poll interval.
        if (!m_stop.sleep_while_signalled(m_poll_interval)) {
            // Waiting out a download would hold the service's stop for up to its time limit.
            LOG4CPLUS_WARN(logger(),
                           "download of " << request.url << " abandoned: the service is stopping");
            end_task(task_id);
            return false;
        }
    }
    // The task is deleted before its file is examined. info still holds the state from the last
    // poll.
    if (!end_task(task_id))
        return false;
    const std::string name = reported_name(info);
    // An empty reported name keeps the requested one. If "inst" was requested and "setup.bin" is
    // reported, request.file_name becomes "setup.bin", so check_file and the caller see the file
    // that was actually written.
    if (!name.empty() && name != request.file_name) {
        if (!plain_file_name(name)) {
            LOG4CPLUS_WARN(logger(), "download task reports the file name '"
                                         << name << "', which is not a plain file name");
            return false;
        }
        request.file_name = name;
    }
    // Both stopped and failed tasks end here, with the library's reason and HTTP status logged.
    if (info.state != FETCHLIB_TASK_SUCCEEDED) {
        LOG4CPLUS_WARN(logger(), "download of " << request.url << " ended in state " << info.state
                                                << ", reason " << info.fail_reason
                                                << ", http status " << info.http_status);
        return false;
    }
    return check_file(request);
}

bool UpdateDownloader::end_task(uint32_t task_id) {
    auto stop_task = m_lib.find<FetchStopTaskFn>("stop_task");
    if (stop_task == nullptr) {
        LOG4CPLUS_WARN(logger(), "GetProcAddress stop_task, return NULL");
        return false;
    }
    stop_task(task_id);
    auto delete_task = m_lib.find<FetchDeleteTaskFn>("delete_task");
    if (delete_task == nullptr) {
        LOG4CPLUS_WARN(logger(), "GetProcAddress delete_task, return NULL");
        return false;
    }
    delete_task(task_id);
    return true;
}

bool UpdateDownloader::check_file(const Request& request) {
    // The path is a plain concatenation, so the directory must already end in '/'.
    const std::string path = request.directory + request.file_name;
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at this path fails the S_ISREG test below.
    if (::lstat(path.c_str(), &st) != 0) {
        LOG4CPLUS_ERROR(logger(), "downloaded file " << path << " is missing, errno=" << errno);
        return false;
    }
    std::string differs;
    // Type and size are checked first, and identifiers are computed only when both match. For
    // example, 1000 bytes against an announced 1024 gives "has 1000 bytes, <size_source> 1024".
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != request.size) {
        differs = "has " + std::to_string(st.st_size) + " bytes, " + request.size_source + " " +
                  std::to_string(request.size);
    } else if (request.check_identifiers) {
        // The identifiers the catalogue gives a file: the update server names the installer
        // the same way it names films.
        uint8_t cid[FileUtil::kIdSize] = {};
        uint8_t gcid[FileUtil::kIdSize] = {};
        uint32_t cid_length = sizeof cid;
        uint32_t gcid_length = sizeof gcid;
        uint32_t blocks = 0;
        // Both identifiers are computed even when the CID already differs, so a single log line
        // can report both mismatches, joined by " and".
        const int cid_rc = FileUtil::calc_cid(path, cid, &cid_length);
        const int gcid_rc = FileUtil::calc_gcid(path, gcid, &gcid_length, &blocks);
        // A calculation error counts as a mismatch and is reported with its code in place of the
        // hex value.
        if (cid_rc != 0 || std::memcmp(cid, request.cid.data(), sizeof cid) != 0) {
            differs = "has the CID " +
                      (cid_rc == 0 ? hex_encode(cid, sizeof cid)
                                   : "(error " + std::to_string(cid_rc) + ")") +
                      ", the update server announced " +
                      hex_encode(request.cid.data(), request.cid.size());
        }
        if (gcid_rc != 0 || std::memcmp(gcid, request.gcid.data(), sizeof gcid) != 0) {
            differs += differs.empty() ? "has" : " and";
            differs += " the GCID " +
                       (gcid_rc == 0 ? hex_encode(gcid, sizeof gcid)
                                     : "(error " + std::to_string(gcid_rc) + ")") +
                       ", the update server announced " +
                       hex_encode(request.gcid.data(), request.gcid.size());
        }
    }
    if (differs.empty())
        return true;
    // Any mismatch deletes the file, so a file that failed the check is not left in the download
    // directory.
    LOG4CPLUS_ERROR(logger(), "downloaded file " << path << " " << differs << "; it is deleted");
    ::unlink(path.c_str());
    return false;
}

}  // namespace tarn
