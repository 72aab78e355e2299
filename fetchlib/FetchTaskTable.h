#pragma once
// The library's state between init and uninit: the tasks by id and the download time limit.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "fetchlib/FetchTask.h"

namespace tarn {

class FetchTaskTable {
public:
    // The instance behind the exports; it lives until the library is unloaded.
    static FetchTaskTable& get_instance();

    FetchTaskTable() = default;
    // Stops whatever is still running, so that no worker outlives the library's code.
    ~FetchTaskTable();
    FetchTaskTable(const FetchTaskTable&) = delete;
    FetchTaskTable& operator=(const FetchTaskTable&) = delete;

    int32_t init();
    // Stops and forgets every task and releases libcurl.
    int32_t uninit();
    bool initialised() const;

    // Checks the request (see create_new_task in fetchlib.h) and creates a task in state created.
    int32_t create_task(const std::string& url, const std::string& referer,
                        const std::string& cookie, const std::string& directory,
                        const std::string& file_name, uint32_t& id);
    int32_t find(uint32_t id, std::shared_ptr<FetchTask>& task) const;
    int32_t start_task(uint32_t id);
    int32_t delete_task(uint32_t id);

    // 0 restores the default.
    void set_time_limit(uint32_t seconds);
    uint32_t time_limit() const { return m_time_limit_seconds; }

private:
    mutable std::mutex m_lock;  // guards m_initialised, m_tasks and m_next_id
    bool m_initialised = false;
    std::map<uint32_t, std::shared_ptr<FetchTask>> m_tasks;
    uint32_t m_next_id = 1;
    std::atomic<uint32_t> m_time_limit_seconds{FETCHLIB_DEFAULT_TIME_LIMIT_SECONDS};
};

}  // namespace tarn
