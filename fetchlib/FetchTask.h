#pragma once
// One download: a URL fetched into a file by a worker thread of its own.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "fetchlib/fetchlib.h"

namespace tarn {

// What a task downloads and where it goes; checked by the task table before a task is made.
struct FetchTaskSettings {
    std::string url;
    std::string referer;
    std::string cookie;
    std::string directory;  // ends in '/'
    std::string file_name;  // a plain name
};

class FetchTask {
public:
    FetchTask(uint32_t id, FetchTaskSettings settings);
    // Stops the worker and waits for it.
    ~FetchTask();
    FetchTask(const FetchTask&) = delete;
    FetchTask& operator=(const FetchTask&) = delete;

    // Options, refused (FETCHLIB_ERR_STATE) once the task has been started.
    int32_t set_thread_num(uint32_t thread_num, uint32_t stall_seconds);
    int32_t set_report_strategy(uint32_t strategy);
    // 0: no bound.
    int32_t set_size_limit(uint64_t max_bytes);
    // Empty: the system's certificate store.
    int32_t set_ca_file(const std::string& path);

    // Starts the worker with a limit for the whole download; once per task.
    int32_t start(uint32_t time_limit_seconds);
    // A task that has not ended becomes stopped; returns once the worker has finished.
    void stop();
    void fill_info(FetchTaskInfo& info) const;

    uint32_t id() const { return m_id; }
    std::string target_path() const { return m_settings.directory + m_settings.file_name; }

private:
    struct Outcome {
        uint32_t state = FETCHLIB_TASK_FAILED;
        uint32_t fail_reason = FETCHLIB_FAIL_INTERNAL;
    };

    void run();
    Outcome download();
    // Runs the transfer on `multi` until it ends, the deadline passes or a stop is asked for.
    Outcome transfer(CURL* easy);
    int open_part_file();
    void finish(const Outcome& outcome);

    static size_t on_body(char* data, size_t size, size_t count, void* self);
    static int on_progress(void* self, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t);

    const uint32_t m_id;
    const FetchTaskSettings m_settings;

    mutable std::mutex m_lock;  // guards the members up to m_finished
    uint32_t m_state = FETCHLIB_TASK_CREATED;
    uint32_t m_fail_reason = FETCHLIB_FAIL_NONE;
    uint32_t m_http_status = 0;
    uint32_t m_transfer_error = 0;
    uint32_t m_thread_num = 1;
    uint32_t m_stall_seconds = 0;
    uint32_t m_report_strategy = 0;
    uint64_t m_size_limit = 0;
    std::string m_ca_file;
    std::chrono::steady_clock::time_point m_started;
    std::chrono::steady_clock::time_point m_finished;

    std::atomic<uint64_t> m_file_size{0};
    std::atomic<uint64_t> m_downloaded{0};
    std::atomic<bool> m_stop_requested{false};

    // Set by start before the worker runs and released by stop after it has ended; other
    // threads only wake it.
    CURLM* m_multi = nullptr;
    std::chrono::milliseconds m_time_limit{0};  // written by start before the worker runs

    // Worker only.
    int m_fd = -1;
    std::string m_part_path;
    bool m_write_failed = false;
    bool m_too_large = false;
    uint64_t m_body_limit = 0;  // copy of m_size_limit taken when the transfer starts

    std::mutex m_control_lock;  // serialises start and stop, so only one thread joins
    std::thread m_worker;
};

}  // namespace tarn
