#pragma once
// Number of events over the last few time slots, without keeping a history.
//
// Not locked: each instance is used by one thread. Times are in milliseconds; 0 means now.
#include <cstdint>

#include "common/TimeSlotRing.h"

namespace tarn {

class RecentlyCounter {
public:
    static constexpr int kSlots = TimeSlotRing<int32_t>::kSlots;

    // unit 1: minute slots; 0 (or anything else): second slots.
    explicit RecentlyCounter(int32_t unit = 0);

    void increase(uint64_t now = 0, int32_t n = 1);
    // Events over the last `slots` slots (at most 5).
    int32_t sum_recent_counter(uint32_t slots, uint64_t now = 0) const;

private:
    TimeSlotRing<int32_t> m_ring;  // events
};

}  // namespace tarn
