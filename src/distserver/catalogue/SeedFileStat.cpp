/*
 * Keeps one seed file's counters, each kept separately for p2p40 and p2p50 peers: uploaded bytes,
 * download-speed samples, and current, peak and recent session counts. Uploaded bytes reach the
 * totals in two ways: add_uploaded_bytes also feeds the upload speed meter, while remove_session
 * adds a session's bytes only when it ends, and record_sent feeds the meter alone in the meantime.
 * carry_over moves the byte and download-speed figures from a replaced record.
 */
#include "distserver/catalogue/SeedFileStat.h"

#include <algorithm>

#include "common/Logging.h"

TARN_CLASS_LOGGER(SeedFileStat)

namespace tarn {

SeedFileStat::SeedFileStat() : m_upload_speed(0), m_recent_sessions(1) {}

void SeedFileStat::add_uploaded_bytes(bool p2p40, uint64_t bytes, uint64_t now_ms) {
    if (p2p40) {
        m_total_p2p40_uploaded += bytes;
        m_p2p40_uploaded_since_reset += bytes;
    } else {
        m_total_p2p50_uploaded += bytes;
        m_p2p50_uploaded_since_reset += bytes;
    }
    m_upload_speed.put(bytes, now_ms);
}

// Reads and optionally zeroes in one call: with the counter at 500 and reset true, it returns 500
// and leaves 0.
uint64_t SeedFileStat::get_uploaded_since_reset(bool p2p40, bool reset) {
    uint64_t& counter = p2p40 ? m_p2p40_uploaded_since_reset : m_p2p50_uploaded_since_reset;
    const uint64_t value = counter;
    if (reset)
        counter = 0;
    return value;
}

// Samples outside 1..5119 are dropped, not clamped. Since m_min_down_speed uses 0 for "no sample
// yet", the first kept sample, say 300, becomes the minimum.
void SeedFileStat::add_down_speed_sample(uint32_t kb) {
    if (kb < 1 || kb > 5119)
        return;
    m_max_down_speed = std::max(m_max_down_speed, kb);
    if (m_min_down_speed == 0 || m_min_down_speed > kb)
        m_min_down_speed = kb;
    m_sum_down_speed += kb;
    ++m_down_speed_count;
}

// peer_ip is not used here. A negative current count means more decrements than increments; it is
// only logged, before and after the change, never corrected.
void SeedFileStat::inc_session_num(bool p2p40, uint32_t /*peer_ip*/, uint64_t now_ms) {
    if (m_cur_p2p40_sessions < 0 || m_cur_p2p50_sessions < 0) {
        LOG4CPLUS_WARN(logger(), "inc_session_num(0): m_cur_p2p40_sessions="
                                     << m_cur_p2p40_sessions
                                     << ", m_cur_p2p50_sessions=" << m_cur_p2p50_sessions);
    }
    if (p2p40) {
        ++m_cur_p2p40_sessions;
        m_max_p2p40_sessions = std::max(m_max_p2p40_sessions, m_cur_p2p40_sessions);
    } else {
        ++m_cur_p2p50_sessions;
        m_max_p2p50_sessions = std::max(m_max_p2p50_sessions, m_cur_p2p50_sessions);
    }
    // Only this path counts toward recent_sessions, one per call in the slot of now_ms.
    m_recent_sessions.increase(now_ms, 1);
    if (m_cur_p2p40_sessions < 0 || m_cur_p2p50_sessions < 0) {
        LOG4CPLUS_WARN(logger(), "inc_session_num(1): m_cur_p2p40_sessions="
                                     << m_cur_p2p40_sessions
                                     << ", m_cur_p2p50_sessions=" << m_cur_p2p50_sessions);
    }
}

// No lower bound: an unmatched call drives the count below zero, which inc_session_num then
// reports.
void SeedFileStat::dec_session_num(bool p2p40) {
    if (p2p40) {
        --m_cur_p2p40_sessions;
    } else {
        --m_cur_p2p50_sessions;
    }
}

void SeedFileStat::add_session(bool p2p40, uint32_t peer_ip, bool returning, uint64_t now_ms) {
    if (!returning) {
        inc_session_num(p2p40, peer_ip, now_ms);
        return;
    }
    // A returning peer raises the current count and the peak only, skipping the recent-session
    // counter and the negative-count warnings.
    int32_t& cur = p2p40 ? m_cur_p2p40_sessions : m_cur_p2p50_sessions;
    int32_t& peak = p2p40 ? m_max_p2p40_sessions : m_max_p2p50_sessions;
    ++cur;
    peak = std::max(peak, cur);
}

// The bytes go to both the total and the since-reset counter, but not to the upload speed meter.
void SeedFileStat::remove_session(bool p2p40, uint64_t bytes) {
    dec_session_num(p2p40);
    if (p2p40) {
        m_total_p2p40_uploaded += bytes;
        m_p2p40_uploaded_since_reset += bytes;
    } else {
        m_total_p2p50_uploaded += bytes;
        m_p2p50_uploaded_since_reset += bytes;
    }
}

void SeedFileStat::record_sent(uint64_t bytes, uint64_t now_ms) {
    m_upload_speed.put(bytes, now_ms);
}

int32_t SeedFileStat::recent_sessions(uint32_t minutes, uint64_t now_ms) {
    return m_recent_sessions.sum_recent_counter(minutes, now_ms);
}

// Session counts, peaks, the upload speed meter and the recent-session window are not copied and
// start fresh in the new record.
void SeedFileStat::carry_over(const SeedFileStat& old) {
    m_total_p2p40_uploaded = old.m_total_p2p40_uploaded;
    m_total_p2p50_uploaded = old.m_total_p2p50_uploaded;
    m_p2p40_uploaded_since_reset = old.m_p2p40_uploaded_since_reset;
    m_p2p50_uploaded_since_reset = old.m_p2p50_uploaded_since_reset;
    m_max_down_speed = old.m_max_down_speed;
    m_min_down_speed = old.m_min_down_speed;
    m_sum_down_speed = old.m_sum_down_speed;
    m_down_speed_count = old.m_down_speed_count;
}

}  // namespace tarn
