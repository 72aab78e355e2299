/*
 * Adds amounts to the five-slot ring and measures look-back windows over it. add moves the
 * newest-slot index forward one interval at a time, and window reports how much of a look-back at
 * a given time the ring still covers.
 */
#include "common/TimeSlotRing.h"

#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <iterator>

#include "common/LocalTime.h"

namespace tarn {

template <typename Value>
void TimeSlotRing<Value>::add(uint64_t now, Value value, const log4cplus::Logger& logger,
                              const char* caller) {
    if (now == 0)
        now = now_ms();
    Slot& current = m_slots[m_index];
    if (current.last_time == 0) {
        current = Slot{now, now, value};
        return;
    }
    // Only a later time can be a long gap; an earlier one is a clock that went back and is
    // dealt with below instead of wiping the history.
    if (now >= current.last_time && now - current.last_time >= kSlots * m_width) {
        // A gap of five widths or more leaves no slot current, so all of them restart from now.
        // With width 1000, last 5200 and now 10300, the gap is 5100.
        std::fill(std::begin(m_slots), std::end(m_slots), Slot());
        m_slots[0] = Slot{now, now, value};
        m_index = 0;
        return;
    }
    const uint64_t cur = now / m_width;
    const uint64_t last = current.last_time / m_width;
    if (!(last <= cur && cur - last < kSlots + 1)) {
        LOG4CPLUS_WARN(logger,
                       caller << "(): cur_time_index=" << cur << ", last_time_index=" << last);
    }
    if (cur == last) {
        current.value += value;
        current.last_time = now;
        return;
    }
    // An interval earlier than the newest slot's is dropped, because its slot has already been
    // left behind.
    if (cur < last)
        return;
    // Each interval in between gets one zero slot. With last in interval 5 and now in 7, interval
    // 6 is zeroed before the value lands in 7.
    for (uint64_t skipped = cur - last - 1; skipped > 0; --skipped) {
        advance();
        m_slots[m_index] = Slot{now, now, 0};
    }
    advance();
    m_slots[m_index] = Slot{now, now, value};
}

template <typename Value>
bool TimeSlotRing<Value>::window(uint32_t slots, uint64_t now, Window& window,
                                 const log4cplus::Logger& logger, const char* caller) const {
    if (now == 0)
        now = now_ms();
    const Slot& current = m_slots[m_index];
    if (current.last_time == 0)
        return false;
    uint64_t n = std::min<uint64_t>(slots, kSlots);
    if (now < current.last_time || now - current.last_time > n * m_width)
        return false;
    const uint64_t cur = now / m_width;
    const uint64_t last = current.last_time / m_width;
    if (!(last <= cur && cur - last <= n)) {
        LOG4CPLUS_WARN(logger,
                       caller << "(): cur_time_index=" << cur << ", last_time_index=" << last);
    }
    window = Window{};
    // With n 5, the newest slot in interval 10 and now in 12, there are two empty intervals and
    // three slots to read. A d of n or more leaves nothing to read.
    if (cur > last) {
        const uint64_t d = cur - last;
        if (d >= n)
            return false;
        window.empty_intervals = d;
        n -= d;
    }
    window.slots = n;
    return true;
}

// These two instantiations match the header's extern declarations, so the member definitions above
// are compiled only here.
template class TimeSlotRing<uint64_t>;
template class TimeSlotRing<int32_t>;

}  // namespace tarn
