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
    if (m_cur_sessions > 0) {
        --m_cur_sessions;
    }
}

void UploadStatGroup::reset_interval() {
    m_max_sessions = m_cur_sessions;
    m_new_sessions = 0;
    m_cut_num = 0;
    m_file_num2 = 0;
    m_p2p40_uploaded = 0;
    m_p2p50_uploaded = 0;
}

UploadStatRecord& UploadStatRecord::get_instance() {
    static UploadStatRecord instance;
    return instance;
}

}  // namespace tarn
