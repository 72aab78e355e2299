#pragma once
// The upload policy of the server: a per-mille share of the file size, adjusted by file size,
// by how common the file is on the network, by the load on it, by the hour and by the kind of
// peer.
#include <cstdint>
#include <functional>

#include "distserver/upload/UploadSchedulePolicy.h"

namespace tarn {

class AppClock;
struct UploadSettings;

class CommonUploadPolicy : public UploadSchedulePolicy {
public:
    // Where the policy takes what is not in the settings. Left empty: the local hour of the
    // application's clock, and no sessions.
    struct Environment {
        std::function<int()> local_hour;  // 0..23
        std::function<int32_t()> session_count;
    };

    static constexpr uint64_t kMinUploadBytes = 4096;
    // Above this many sessions on one file the ratio shrinks with the square root of the excess.
    static constexpr int32_t kFullRatioSessions = 150;

    CommonUploadPolicy(const UploadSettings& settings, const AppClock& clock,
                       Environment environment = {});

    // The application tells the policy how to count the sessions once their manager exists.
    void set_session_count_source(std::function<int32_t()> source);

    bool allow_new_connection() override;
    uint64_t calc_max_upload_bytes(bool behind_nat, bool old_client, SeedFileInfo* file) override;
    // The same decision from a snapshot of the file's record.
    uint64_t calc_max_upload_bytes(bool behind_nat, bool old_client, const UploadFileLoad* file);

    // What the record tells the policy at `now_ms` (the recent-session counters need the time).
    static UploadFileLoad load_of(SeedFileInfo& file, uint64_t now_ms);

    // 1, 3, 5, 7 or 9: how common the file is among the peers of the network (5 when unknown).
    int peer_resource_level(uint64_t now_ms, const UploadFileLoad& file) const;
    // True while the file has given out little compared with its size.
    bool is_under_uploaded(const UploadFileLoad& file) const;
    // Lowers the per-mille ratio of a file that has already been uploaded many times over.
    int64_t adjust_by_file_size(int64_t ratio, const UploadFileLoad& file) const;

    int32_t max_connections() const { return m_max_connections; }

private:
    uint64_t now_ms() const;
    int local_hour() const;
    int32_t session_count() const;

    const AppClock& m_clock;
    Environment m_environment;  // main thread only, like every caller of the policy

    int32_t m_max_connections;
    int32_t m_nat_percent;
    int32_t m_old_client_percent;
    bool m_speedup_mode;
    int32_t m_p2p50_max_upload_percent;
    int32_t m_p2p40_max_upload_percent;
    uint64_t m_little_file_ubound;
    uint64_t m_small_file_ubound;
    uint64_t m_medium_file_ubound;
    uint64_t m_big_file_lbound;
};

}  // namespace tarn
