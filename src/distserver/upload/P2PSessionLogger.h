#pragma once
// Worker that writes one line per ended peer session to the session log, a file per date and
// part of the day, for traffic accounting. The session manager hands each removed session
// over; from then on the logger owns it.
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "common/SDQueue.h"
#include "common/SDThread.h"

namespace tarn {

class AppClock;
class P2PSession;
class SeedFileList;
struct UploadSettings;

// The values of one session-log line.
struct P2PSessionLogRecord {
    time_t end_time = 0;       // wall clock, whole seconds, when the session ended
    uint32_t remote_addr = 0;  // network byte order
    std::string peer_id;
    int32_t protocol_version = -1;
    uint32_t client_version = 0;
    int32_t is_nated = -1;
    std::string cid_hex;  // "?" when the session named no file of the catalogue
    uint64_t file_size = 0;
    int32_t duration_ms = 0;
    uint64_t bytes_uploaded = 0;
    uint32_t recent_up_speed = 0;  // KiB/s over the last 5 seconds of the session
    int32_t last_down_speed = 0;
    int32_t avg_down_speed = 0;
    uint32_t down_ratio = 0;
    int32_t error_code = 0;
    int32_t socket_errno = 0;
};

class P2PSessionLogger : public SDThread {
public:
    static constexpr size_t kBufferSize = 8192;
    static constexpr int kFlushLines = 16;
    static constexpr uint64_t kFlushIntervalMs = 3000;
    static constexpr size_t kFlushBytes = 7937;

    P2PSessionLogger(const UploadSettings& settings, const SeedFileList& catalogue,
                     const AppClock& clock);
    // Sessions still queued are deleted unlogged; request_stop() and join() first to write them.
    ~P2PSessionLogger() override;

    // Takes ownership of the session when it returns true; false when the queue is full, and
    // the caller keeps (and deletes) the session.
    bool add(P2PSession* session);

    // "<end time> - ip=..., pid=..., ..., exit=<code>[, errno=<n>]\n"
    static std::string format_line(const P2PSessionLogRecord& record);
    // 1-based part of the day the hour falls in; an everyday count that does not divide 24
    // into whole hours counts as 1.
    static int part_of_day(int hour, int everyday_num);
    // "<prefix>.<yyyymmdd>.<part>" for a write at `when`.
    std::string file_name(time_t when) const;
    // Appends the bytes to the file of `when`; false (logged) when nothing could be written.
    bool write_file(const std::string& data, time_t when) const;

    int everyday_num() const { return m_everyday_num; }
    int queue_size() const { return m_queue.size(); }

protected:
    void run() override;
    void wake_for_stop() override { m_queue.release_consumers(); }

private:
    // A session handed over, with its file as the catalogue named it then: by the time the
    // line is written the catalogue may have moved another file to the session's index.
    struct Pending {
        P2PSession* session = nullptr;  // owned while queued
        std::string cid_hex = "?";
        uint64_t file_size = 0;
        time_t ended = 0;       // wall clock, for the line's date
        uint64_t ended_ms = 0;  // steady clock, for the speed at the end
    };

    static P2PSessionLogRecord make_record(const Pending& pending);
    // Formats the session's line into the buffer (unless it is skipped) and deletes it.
    void consume(const Pending& pending, std::string& buffer, int& lines) const;

    // Immutable after construction.
    const SeedFileList& m_catalogue;
    const AppClock& m_clock;
    bool m_ignore_nocid;
    std::string m_layout;
    std::string m_file_prefix;
    int m_queue_wait_ms;
    int m_max_backup;
    int m_everyday_num;

    SDQueue<Pending> m_queue;  // owns the queued sessions
};

}  // namespace tarn
