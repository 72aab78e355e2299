#pragma once
// Average transfer speed over the last few time slots, without keeping a history.
//
// Not locked: each instance is used by one thread. Times are in milliseconds; 0 means now.
#include <cstdint>

#include "common/TimeSlotRing.h"

namespace tarn {

class AvgSpeedStat {
public:
    static constexpr int kSlots = TimeSlotRing<uint64_t>::kSlots;

    // unit 1: minute slots; 0 (or anything else): second slots.
    explicit AvgSpeedStat(int32_t unit = 0);

    void put(uint64_t bytes, uint64_t now = 0);
    // Kilobytes (1024 bytes) per second over the last `slots` slots (at most 5).
    uint32_t get_avg_speed(uint32_t slots, uint64_t now = 0) const;

private:
    TimeSlotRing<uint64_t> m_ring;  // bytes
};

}  // namespace tarn
