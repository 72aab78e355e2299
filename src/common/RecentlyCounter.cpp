/*
 * Counts events into time slots of a shared ring and sums the count over a recent window. Logging
 * is under the RecentlyCounter logger name.
 */
#include "common/RecentlyCounter.h"

#include "common/Logging.h"

TARN_CLASS_LOGGER(RecentlyCounter)

namespace tarn {

RecentlyCounter::RecentlyCounter(int32_t unit) : m_ring(unit) {}

void RecentlyCounter::increase(uint64_t now, int32_t n) {
    m_ring.add(now, n, logger(), "increase");
}

int32_t RecentlyCounter::sum_recent_counter(uint32_t slots, uint64_t now) const {
    TimeSlotRing<int32_t>::Window window;
    if (!m_ring.window(slots, now, window, logger(), "sum_recent_counter"))
        return 0;
    // The sum is kept in 64 bits while adding. A negative slot count is logged but still added.
    int64_t sum = 0;
    for (uint64_t age = 0; age < window.slots; ++age) {
        const int32_t count = m_ring.back(age).value;
        if (count < 0) {
            LOG4CPLUS_WARN(logger(), "sum_recent_counter(): counter=" << count << " at index #"
                                                                      << m_ring.index_back(age));
        }
        sum += count;
    }
    return static_cast<int32_t>(sum);
}

}  // namespace tarn
