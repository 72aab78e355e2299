/*
 * Keeps the server's upload counters in two groups: every session and every sent byte counts in
 * the all-uploads group, and those on part files count again in the unfinished group.
 */
#include "distserver/upload/UploadStatRecord.h"

namespace tarn {

void UploadStatGroup::inc_session() {
    ++m_cur_sessions;
    ++m_new_sessions;
    if (m_cur_sessions > m_max_sessions) {
        m_max_sessions = m_cur_sessions;
    }
}

void UploadStatGroup::dec_session() {
    // Clamped at zero, so an end without a matching start cannot drive the count negative.
    if (m_cur_sessions > 0) {
        --m_cur_sessions;
    }
}

void UploadStatGroup::reset_interval() {
    // The peak restarts from the sessions still open; m_file_num1 and m_cur_sessions are left as
    // they are.
    m_max_sessions = m_cur_sessions;
    m_new_sessions = 0;
    m_cut_num = 0;
    m_file_num2 = 0;
    m_p2p40_uploaded = 0;
    m_p2p50_uploaded = 0;
    m_uploaded_reported = 0;
}

void UploadStatRecord::add_session(bool part_file) {
    m_all.inc_session();
    if (part_file) {
        m_unfinished.inc_session();
    }
}

void UploadStatRecord::remove_session(bool part_file) {
    m_all.dec_session();
    if (part_file) {
        m_unfinished.dec_session();
    }
}

void UploadStatRecord::add_uploaded(bool p2p40, bool part_file, uint64_t bytes, uint64_t now_ms) {
    (p2p40 ? m_all.m_p2p40_uploaded : m_all.m_p2p50_uploaded) += bytes;
    m_all.m_upload_speed.put(bytes, now_ms);
    if (part_file) {
        (p2p40 ? m_unfinished.m_p2p40_uploaded : m_unfinished.m_p2p50_uploaded) += bytes;
        m_unfinished.m_upload_speed.put(bytes, now_ms);
    }
}

}  // namespace tarn
