#pragma once
// Upload statistics of the whole server, updated by the peer sessions and written out by the
// periodic status dump. Main thread only.
#include <cstdint>

#include "common/AvgSpeedStat.h"
#include "distserver/upload/RateBucket.h"

namespace tarn {

struct UploadStatGroup {
    int32_t m_cur_sessions = 0;
    int32_t m_max_sessions = 0;  // peak since the last dump
    int32_t m_new_sessions = 0;  // since the last dump
    int32_t m_cut_num = 0;       // slow peers cut (all-uploads group only)
    int32_t m_file_num1 = 0;
    int32_t m_file_num2 = 0;
    uint64_t m_p2p40_uploaded = 0;  // since the last dump
    uint64_t m_p2p50_uploaded = 0;
    // Of the two byte counts above, what the statistics server was already sent: a dump that
    // cannot write its line keeps the counts, and the next dump sends only what came since.
    uint64_t m_uploaded_reported = 0;
    AvgSpeedStat m_upload_speed;  // second slots

    void inc_session();
    void dec_session();
    // Peak = current; the other interval counters start again from 0.
    void reset_interval();
};

class UploadStatRecord {
public:
    // A peer session counted for a file starts or ends; sessions on part files also count in
    // the unfinished group.
    void add_session(bool part_file);
    void remove_session(bool part_file);
    // File data sent to a peer of the older (p2p40) or newer protocol.
    void add_uploaded(bool p2p40, bool part_file, uint64_t bytes, uint64_t now_ms);
    // A slow peer was cut off.
    void count_cut_peer() { ++m_all.m_cut_num; }
    // The server's total upload speed, KiB/s over the last `slots` seconds.
    uint32_t get_upload_speed(uint32_t slots, uint64_t now_ms) const {
        return m_all.m_upload_speed.get_avg_speed(slots, now_ms);
    }

    UploadStatGroup m_all;
    UploadStatGroup m_unfinished;  // uploads of part files
    // Holds the sessions together to the total upload limit; the sessions take from it what
    // they send.
    RateBucket m_total_bucket;
};

}  // namespace tarn
