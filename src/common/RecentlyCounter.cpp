#include "common/RecentlyCounter.h"

#include <algorithm>

#include "common/Logging.h"
#include "common/Utility.h"

TARN_CLASS_LOGGER(RecentlyCounter)

namespace tarn {

RecentlyCounter::RecentlyCounter(int32_t unit) : m_unit(unit == 1 ? 1 : 0) {}

uint64_t RecentlyCounter::width() const {
    return m_unit == 1 ? 60000 : 1000;
}

void RecentlyCounter::advance() {
    m_index = (m_index + 1) % kSlots;
}

void RecentlyCounter::increase(uint64_t now, int32_t n) {
    if (now == 0)
        now = now_ms();
    Slot& current = m_slots[m_index];
    if (current.last_time == 0) {
        current = Slot{now, n};
        return;
    }
    const uint64_t w = width();
    // Only a later time can be a long gap; an earlier one is a clock that went back and is
    // dealt with below instead of wiping the history.
    if (now >= current.last_time && now - current.last_time >= kSlots * w) {
        std::fill(std::begin(m_slots), std::end(m_slots), Slot());
        m_slots[0] = Slot{now, n};
        m_index = 0;
        return;
    }
    const uint64_t cur = now / w;
    const uint64_t last = current.last_time / w;
    if (!(last <= cur && cur - last < kSlots + 1)) {
        LOG4CPLUS_WARN(logger(),
                       "increase(): cur_time_index=" << cur << ", last_time_index=" << last);
    }
    if (cur == last) {
        current.count += n;
        current.last_time = now;
        return;
    }
    if (cur < last)
        return;
    for (uint64_t skipped = cur - last - 1; skipped > 0; --skipped) {
        advance();
        m_slots[m_index] = Slot{now, 0};
    }
    advance();
    m_slots[m_index] = Slot{now, n};
}

int32_t RecentlyCounter::sum_recent_counter(uint32_t slots, uint64_t now) const {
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
        LOG4CPLUS_WARN(logger(), "sum_recent_counter(): cur_time_index="
                                     << cur << ", last_time_index=" << last);
    }
    if (cur > last) {
        const uint64_t d = cur - last;
        if (d >= n)
            return 0;
        n -= d;
    }
    int64_t sum = 0;
    int32_t index = m_index;
    for (uint64_t j = 0; j < n; ++j) {
        const int32_t count = m_slots[index].count;
        if (count < 0) {
            LOG4CPLUS_WARN(logger(),
                           "sum_recent_counter(): counter=" << count << " at index #" << index);
        }
        sum += count;
        index = index == 0 ? kSlots - 1 : index - 1;
    }
    return static_cast<int32_t>(sum);
}

}  // namespace tarn
