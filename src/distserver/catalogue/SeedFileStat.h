#pragma once
// Transfer statistics of one seed file, kept by the main thread's peer sessions.
#include <cstdint>

#include "common/AvgSpeedStat.h"
#include "common/RecentlyCounter.h"

namespace tarn {

class SeedFileStat {
public:
    SeedFileStat();

    // Bytes sent to a peer of the older (p2p40) or newer (p2p50) protocol; feeds the totals, the
    // since-reset counters and the upload speed meter. now_ms 0 means the current time.
    void add_uploaded_bytes(bool p2p40, uint64_t bytes, uint64_t now_ms = 0);
    uint64_t get_uploaded_since_reset(bool p2p40, bool reset);
    // Download speed reported by a finished p2p50 session, KiB/s; only 1..5119 is taken.
    void add_down_speed_sample(uint32_t kb);

    void inc_session_num(bool p2p40, uint32_t peer_ip, uint64_t now_ms = 0);
    void dec_session_num(bool p2p40);
    // A peer session starts on the file. A peer back within minutes (`returning`) is the same
    // download, not new demand: it counts as a current session but not as a recent one.
    void add_session(bool p2p40, uint32_t peer_ip, bool returning, uint64_t now_ms);
    // A session counted by add_session ends, having uploaded `bytes` of the file.
    void remove_session(bool p2p40, uint64_t bytes);
    // File data a session has just sent: feeds the upload speed meter only, the totals grow
    // when the session ends.
    void record_sent(uint64_t bytes, uint64_t now_ms);
    int32_t session_count() const { return m_cur_p2p40_sessions + m_cur_p2p50_sessions; }
    // New sessions over the last `minutes` minute slots.
    int32_t recent_sessions(uint32_t minutes, uint64_t now_ms);

    // Keeps what a record replacing an older one for the same file must not lose.
    void carry_over(const SeedFileStat& old);

    uint64_t m_total_p2p40_uploaded = 0;
    uint64_t m_total_p2p50_uploaded = 0;
    uint64_t m_p2p40_uploaded_since_reset = 0;
    uint64_t m_p2p50_uploaded_since_reset = 0;
    uint32_t m_max_down_speed = 0;
    uint32_t m_min_down_speed = 0;  // 0: no sample yet
    uint64_t m_sum_down_speed = 0;
    uint32_t m_down_speed_count = 0;
    AvgSpeedStat m_upload_speed;  // second slots
    int32_t m_cur_p2p40_sessions = 0;
    int32_t m_max_p2p40_sessions = 0;
    int32_t m_cur_p2p50_sessions = 0;
    int32_t m_max_p2p50_sessions = 0;
    RecentlyCounter m_recent_sessions;  // minute slots
};

}  // namespace tarn
