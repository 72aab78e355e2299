#include "common/AvgSpeedStat.h"

#include "common/Logging.h"

TARN_CLASS_LOGGER(AvgSpeedStat)

namespace tarn {

AvgSpeedStat::AvgSpeedStat(int32_t unit) : m_ring(unit) {}

void AvgSpeedStat::put(uint64_t bytes, uint64_t now) {
    m_ring.add(now, bytes, logger(), "put");
}

uint32_t AvgSpeedStat::get_avg_speed(uint32_t slots, uint64_t now) const {
    TimeSlotRing<uint64_t>::Window window;
    if (!m_ring.window(slots, now, window, logger(), "get_avg_speed"))
        return 0;
    const uint64_t w = m_ring.width();
    // The empty intervals since the last record count as time without data.
    uint64_t elapsed = window.empty_intervals * w;
    uint64_t bytes = 0;
    for (uint64_t age = 0; age < window.slots; ++age) {
        const auto& slot = m_ring.back(age);
        bytes += slot.value;
        if (age == window.slots - 1) {
            // The oldest slot counts from its first record to the end of its interval.
            elapsed += (slot.start_time / w + 1) * w - slot.start_time;
        } else if (age == 0 && window.empty_intervals == 0) {
            // The newest slot's interval is still running: it counts from its start to the last
            // record.
            elapsed += slot.last_time % w;
        } else {
            elapsed += w;
        }
    }
    if (elapsed == 0)
        return 0;
    return static_cast<uint32_t>((bytes * 1000) / (elapsed * 1024));
}

}  // namespace tarn
