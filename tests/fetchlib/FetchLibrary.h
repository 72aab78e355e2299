#pragma once
// libfetchlib.so loaded with dlopen and its exports looked up by name, as the update monitor
// does it; unloaded again on destruction.
#include <dlfcn.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "fetchlib/fetchlib.h"

namespace tarn::test {

// The task information as a caller sees it: 1096 bytes, read at fixed offsets.
struct RawTaskInfo {
    std::array<unsigned char, FETCHLIB_TASK_INFO_SIZE> bytes{};

    uint32_t u32_at(size_t offset) const {
        uint32_t value;
        std::memcpy(&value, bytes.data() + offset, sizeof value);
        return value;
    }
    uint64_t u64_at(size_t offset) const {
        uint64_t value;
        std::memcpy(&value, bytes.data() + offset, sizeof value);
        return value;
    }
    uint32_t state() const { return u32_at(0); }
    std::string file_name() const {
        return std::string(reinterpret_cast<const char*>(bytes.data()) + 64, u32_at(56));
    }
    bool ended() const { return state() >= 10 && state() <= 12; }
};

class FetchLibrary {
public:
    FetchLibrary() { m_complete = load(); }
    ~FetchLibrary() { unload(); }
    FetchLibrary(const FetchLibrary&) = delete;
    FetchLibrary& operator=(const FetchLibrary&) = delete;

    bool load() {
        m_handle = ::dlopen(FETCHLIB_PATH, RTLD_NOW | RTLD_LOCAL);
        if (m_handle == nullptr)
            return false;
        return find(set_listen_port, "set_listen_port") && find(init, "init") &&
               find(register_client, "register_client") &&
               find(create_new_task, "create_new_task") && find(set_thread_num, "set_thread_num") &&
               find(set_report_strategy, "set_report_strategy") && find(start_task, "start_task") &&
               find(query_task_info, "query_task_info") && find(stop_task, "stop_task") &&
               find(delete_task, "delete_task") && find(uninit, "uninit") &&
               find(set_download_time_limit, "set_download_time_limit") &&
               find(set_task_size_limit, "set_task_size_limit") &&
               find(set_task_ca_file, "set_task_ca_file");
    }
    // The function pointers stay behind dangling: a test reloads before it calls again.
    void unload() {
        if (m_handle != nullptr)
            ::dlclose(m_handle);
        m_handle = nullptr;
    }
    // True when the constructor found the library and every export.
    bool complete() const { return m_complete; }
    static std::string error() {
        const char* text = ::dlerror();
        return text != nullptr ? text : "";
    }

    // Fills `info` from a zeroed buffer, as the caller does before every call.
    int32_t query(uint32_t id, RawTaskInfo& info) const {
        info.bytes.fill(0);
        return query_task_info(id, reinterpret_cast<FetchTaskInfo*>(info.bytes.data()));
    }
    // Polls until the task has ended; the state stays below 10 when the deadline passed.
    RawTaskInfo wait_end(uint32_t id,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        RawTaskInfo info;
        while (query(id, info) == FETCHLIB_OK && !info.ended() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return info;
    }

    FetchSetListenPortFn set_listen_port = nullptr;
    FetchInitFn init = nullptr;
    FetchRegisterClientFn register_client = nullptr;
    FetchCreateNewTaskFn create_new_task = nullptr;
    FetchSetThreadNumFn set_thread_num = nullptr;
    FetchSetReportStrategyFn set_report_strategy = nullptr;
    FetchStartTaskFn start_task = nullptr;
    FetchQueryTaskInfoFn query_task_info = nullptr;
    FetchStopTaskFn stop_task = nullptr;
    FetchDeleteTaskFn delete_task = nullptr;
    FetchUninitFn uninit = nullptr;
    FetchSetDownloadTimeLimitFn set_download_time_limit = nullptr;
    FetchSetTaskSizeLimitFn set_task_size_limit = nullptr;
    FetchSetTaskCaFileFn set_task_ca_file = nullptr;

private:
    template <typename Fn>
    bool find(Fn& fn, const char* name) {
        fn = reinterpret_cast<Fn>(::dlsym(m_handle, name));
        return fn != nullptr;
    }

    void* m_handle = nullptr;
    bool m_complete = false;
};

}  // namespace tarn::test
