#include "common/AvgSpeedStat.h"

#include <algorithm>

#include "common/Logging.h"
#include "common/Utility.h"

TARN_CLASS_LOGGER(AvgSpeedStat)

namespace tarn {

AvgSpeedStat::AvgSpeedStat(int32_t unit) : m_unit(unit == 1 ? 1 : 0) {}

uint64_t AvgSpeedStat::width() const {
    return m_unit == 1 ? 60000 : 1000;
}

void AvgSpeedStat::advance() {
    m_index = (m_index + 1) % kSlots;
}

void AvgSpeedStat::put(uint64_t bytes, uint64_t now) {
    if (now == 0)
        now = now_ms();
    if (m_first_time == 0)
        m_first_time = now;
    Slot& current = m_slots[m_index];
    if (current.last_time == 0) {
        current = Slot{now, now, bytes};
        return;
    }
    const uint64_t w = width();
    // Only a later time can be a long gap; an earlier one is a clock that went back and is
    // dealt with below instead of wiping the history.
    if (now >= current.last_time && now - current.last_time >= kSlots * w) {
        std::fill(std::begin(m_slots), std::end(m_slots), Slot());
        m_slots[0] = Slot{now, now, bytes};
        m_index = 0;
        return;
    }
    const uint64_t cur = now / w;
    const uint64_t last = current.last_time / w;
    if (!(last <= cur && cur - last < kSlots + 1)) {
        LOG4CPLUS_WARN(logger(), "put(): cur_time_index=" << cur << ", last_time_index=" << last);
    }
    if (cur == last) {
        current.bytes += bytes;
        current.last_time = now;
        return;
    }
    if (cur < last)
        return;
    for (uint64_t skipped = cur - last - 1; skipped > 0; --skipped) {
        advance();
        m_slots[m_index] = Slot{now, now, 0};
    }
    advance();
    m_slots[m_index] = Slot{now, now, bytes};
}

uint32_t AvgSpeedStat::get_avg_speed(uint32_t slots, uint64_t now) const {
    if (now == 0)
        now = now_ms();
    const Slot& current = m_slots[m_index];
    if (current.last_time == 0)
        return 0;
    uint64_t n = std::min<uint64_t>(slots, kSlots);
    const uint64_t w = width();
    if (now < current.last_time || now - current.last_time > n * w)
        return 0;
    const uint64_t cur = now / w;
    const uint64_t last = current.last_time / w;
    if (!(last <= cur && cur - last <= n)) {
        LOG4CPLUS_WARN(logger(),
                       "get_avg_speed(): cur_time_index=" << cur << ", last_time_index=" << last);
    }
    uint64_t bytes = 0;
    uint64_t elapsed = 0;
    if (cur > last) {
        const uint64_t d = cur - last;
        if (d >= n)
            return 0;
        // The empty intervals since the last record count as time without data.
        elapsed += d * w;
        n -= d;
    }
    int32_t index = m_index;
    for (uint64_t j = 0; j < n; ++j) {
        const Slot& slot = m_slots[index];
        bytes += slot.bytes;
        if (j == n - 1) {
            // The oldest slot counts from its first record to the end of its interval.
            elapsed += (slot.start_time / w + 1) * w - slot.start_time;
        } else if (j == 0 && cur == last) {
            elapsed += current.last_time % w;
        } else {
            elapsed += w;
        }
        index = index == 0 ? kSlots - 1 : index - 1;
    }
    if (elapsed == 0)
        return 0;
    return static_cast<uint32_t>((bytes * 1000) / (elapsed * 1024));
}

}  // namespace tarn
