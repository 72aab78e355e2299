#pragma once
// Upload statistics of the whole server, updated by the peer sessions and written out by the
// periodic status dump. Main thread only.
#include <cstdint>

#include "common/AvgSpeedStat.h"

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
    AvgSpeedStat m_upload_speed;  // second slots

    void inc_session();
    void dec_session();
    // Peak = current; the other interval counters start again from 0.
    void reset_interval();
};

class UploadStatRecord {
public:
    static UploadStatRecord& get_instance();

    UploadStatGroup m_all;
    UploadStatGroup m_unfinished;  // uploads of part files
};

}  // namespace tarn
