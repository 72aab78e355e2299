#pragma once
// One download of an offered installer through libfetchlib.so, with the library's call
// sequence: register_client, create_new_task, set_thread_num, set_report_strategy, start_task,
// query_task_info once a second until the task state is 10, 11 or 12, then stop_task and
// delete_task. State 11 alone is success, and only a file of exactly the announced size, CID and
// GCID counts as downloaded: anything else is deleted, so that a partial or altered installer is
// never run with this service's rights. The transfer itself is bounded by the announced size.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace tarn {

class FetchLib;
class StopEvent;

class UpdateDownloader {
public:
    static constexpr uint32_t kDefaultTimeLimitSeconds = 3600;
    // The library gets the time limit itself; the downloader stops a task that outlives it by
    // this much, for a library that does not offer the limit.
    static constexpr std::chrono::seconds kTimeLimitGrace{30};

    struct Request {
        std::string url;
        // Where the file goes, ending in '/'.
        std::string directory;
        std::string file_name;
        // What the update server announced; the file must match all three.
        uint64_t size = 0;
        // False for a file the update server names no identifiers of (an installer's
        // signature): its size alone is checked, against what `size_source` says it must be.
        bool check_identifiers = true;
        std::string size_source = "the update server announced";
        std::array<uint8_t, 20> cid{};
        std::array<uint8_t, 20> gcid{};
        // PEM file of the authorities an https download trusts; empty: the system's store.
        std::string ca_file;
    };

    // `stop`: a stop of the service ends a download that is still running.
    UpdateDownloader(FetchLib& lib, StopEvent& stop, uint32_t time_limit_seconds,
                     std::chrono::milliseconds poll_interval = std::chrono::milliseconds(1000));

    // True when the complete file is at request.directory + request.file_name. The task may
    // store the file under another name; request.file_name then becomes that name. Every
    // failure is logged.
    bool download(Request& request);

private:
    // Calls stop_task and delete_task; false when either export is missing.
    bool end_task(uint32_t task_id);
    // Logs at error level what differs from the announcement and deletes the file.
    bool check_file(const Request& request);

    FetchLib& m_lib;
    StopEvent& m_stop;
    uint32_t m_time_limit_seconds;
    std::chrono::milliseconds m_poll_interval;
};

}  // namespace tarn
