// The exported C functions: argument conversion and a wall that no exception crosses.
#include "fetchlib/fetchlib.h"

#include <cstring>
#include <exception>
#include <string>

#include "common/Logging.h"
#include "fetchlib/FetchTaskTable.h"

TARN_CLASS_LOGGER(FetchLibrary)

namespace {

using tarn::FetchTask;
using tarn::FetchTaskTable;

// Returns whatever the body returns. An exception of any type is logged with the export's name and
// becomes FETCHLIB_ERR_RESOURCE; for example, a std::bad_alloc thrown while copying the argument
// strings does.
template <typename Body>
int32_t guarded(const char* name, Body body) {
    try {
        return body();
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(logger(), name << " failed: " << e.what());
    } catch (...) {
        LOG4CPLUS_ERROR(logger(), name << " failed");
    }
    return FETCHLIB_ERR_RESOURCE;
}

// A string given as pointer and length; it ends early at a NUL. False for a null pointer with a
// length.
bool take_string(const char* data, uint32_t length, std::string& out) {
    // A null pointer is accepted only with length 0, and out is then left untouched, so callers
    // pass fresh empty strings.
    if (data == nullptr)
        return length == 0;
    // strnlen reads at most length bytes, so no terminator is needed, and the copy stops at the
    // first NUL: "abc\0def" with length 7 gives "abc".
    out.assign(data, ::strnlen(data, length));
    return true;
}

// Any result of find other than FETCHLIB_OK is returned unchanged and action never runs. The local
// shared_ptr holds its own reference, so the task stays alive while action runs even if
// delete_task drops it from the table meanwhile.
template <typename Action>
int32_t with_task(const char* name, uint32_t task_id, Action action) {
    return guarded(name, [&] {
        std::shared_ptr<FetchTask> task;
        const int32_t found = FetchTaskTable::get_instance().find(task_id, task);
        return found != FETCHLIB_OK ? found : action(*task);
    });
}

}  // namespace

extern "C" {

FETCHLIB_API int32_t set_listen_port(uint16_t tcp_port, uint16_t udp_port) {
    // The ports are only logged.
    LOG4CPLUS_DEBUG(logger(), "listen ports " << tcp_port << ", " << udp_port << " not used");
    return FETCHLIB_OK;
}

// The flags argument is ignored.
FETCHLIB_API int32_t init(uint32_t) {
    return guarded("init", [] { return FetchTaskTable::get_instance().init(); });
}

FETCHLIB_API int32_t register_client(uint32_t) {
    return guarded("register_client", [] {
        return FetchTaskTable::get_instance().initialised() ? int32_t{FETCHLIB_OK}
                                                            : int32_t{FETCHLIB_ERR_NOT_INITIALISED};
    });
}

FETCHLIB_API int32_t create_new_task(const char* url, uint32_t url_length, const char* referer,
                                     uint32_t referer_length, const char* cookie,
                                     uint32_t cookie_length, const char* directory,
                                     uint32_t directory_length, const char* file_name,
                                     uint32_t file_name_length, uint32_t* task_id) {
    return guarded("create_new_task", [&] {
        std::string u, r, c, d, f;
        // Only null pointers are refused here; checking the URL, directory and file name is left
        // to create_task.
        if (task_id == nullptr || !take_string(url, url_length, u) ||
            !take_string(referer, referer_length, r) || !take_string(cookie, cookie_length, c) ||
            !take_string(directory, directory_length, d) ||
            !take_string(file_name, file_name_length, f)) {
            // int32_t{} gives both returns of the lambda the same type, which its deduced return
            // type requires.
            return int32_t{FETCHLIB_ERR_ARGUMENT};
        }
        return FetchTaskTable::get_instance().create_task(u, r, c, d, f, *task_id);
    });
}

FETCHLIB_API int32_t set_thread_num(uint32_t task_id, uint32_t thread_num, uint32_t stall_seconds) {
    return with_task("set_thread_num", task_id, [&](FetchTask& task) {
        return task.set_thread_num(thread_num, stall_seconds);
    });
}

FETCHLIB_API int32_t set_report_strategy(uint32_t task_id, uint32_t strategy) {
    return with_task("set_report_strategy", task_id,
                     [&](FetchTask& task) { return task.set_report_strategy(strategy); });
}

FETCHLIB_API int32_t start_task(uint32_t task_id) {
    return guarded("start_task",
                   [&] { return FetchTaskTable::get_instance().start_task(task_id); });
}

FETCHLIB_API int32_t query_task_info(uint32_t task_id, FetchTaskInfo* info) {
    // This check comes before the lookup and outside guarded, so a null info gives
    // FETCHLIB_ERR_ARGUMENT even for an unknown id.
    if (info == nullptr)
        return FETCHLIB_ERR_ARGUMENT;
    return with_task("query_task_info", task_id, [&](FetchTask& task) {
        task.fill_info(*info);
        return int32_t{FETCHLIB_OK};
    });
}

FETCHLIB_API int32_t stop_task(uint32_t task_id) {
    // The lambda always reports success once the task is found.
    return with_task("stop_task", task_id, [](FetchTask& task) {
        task.stop();
        return int32_t{FETCHLIB_OK};
    });
}

FETCHLIB_API int32_t delete_task(uint32_t task_id) {
    return guarded("delete_task",
                   [&] { return FetchTaskTable::get_instance().delete_task(task_id); });
}

FETCHLIB_API int32_t set_task_size_limit(uint32_t task_id, uint64_t max_bytes) {
    return with_task("set_task_size_limit", task_id,
                     [&](FetchTask& task) { return task.set_size_limit(max_bytes); });
}

FETCHLIB_API int32_t set_task_ca_file(uint32_t task_id, const char* path, uint32_t path_length) {
    // The path is converted before the lookup, so a bad path wins over an unknown id. The lambda
    // captures file by reference, which is fine because the string outlives the call.
    std::string file;
    if (!take_string(path, path_length, file))
        return FETCHLIB_ERR_ARGUMENT;
    return with_task("set_task_ca_file", task_id,
                     [&](FetchTask& task) { return task.set_ca_file(file); });
}

FETCHLIB_API int32_t uninit(void) {
    return guarded("uninit", [] { return FetchTaskTable::get_instance().uninit(); });
}

FETCHLIB_API int32_t set_download_time_limit(uint32_t seconds) {
    // There is no initialised check, so the limit can be set before init or after uninit. It is
    // kept in the instance, not in any task.
    FetchTaskTable::get_instance().set_time_limit(seconds);
    return FETCHLIB_OK;
}

}  // extern "C"
