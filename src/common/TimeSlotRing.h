#pragma once
// The amounts recorded in each of the last five intervals of one width (a second or a minute),
// kept without a history: the ring behind AvgSpeedStat and RecentlyCounter.
//
// Not locked: each owner is used by one thread. Times are in milliseconds; 0 means now.
#include <log4cplus/logger.h>

#include <cstdint>

namespace tarn {

template <typename Value>
class TimeSlotRing {
public:
    static constexpr int kSlots = 5;

    struct Slot {
        uint64_t start_time = 0;  // first record in the slot's interval
        uint64_t last_time = 0;   // 0: never written
        Value value = 0;
    };

    // What a look back over the last few slots covers at a given time.
    struct Window {
        uint64_t empty_intervals = 0;  // intervals since the newest slot's, which saw no record
        uint64_t slots = 0;            // slots to take, from the newest back
    };

    // unit 1: minute slots; 0 (or anything else): second slots.
    explicit TimeSlotRing(int32_t unit) : m_width(unit == 1 ? 60000 : 1000) {}

    uint64_t width() const { return m_width; }

    // Adds `value` at `now` to the slot of its interval. A time that does not fit the
    // ring is logged to the owner's logger under the owner's operation `caller`.
    void add(uint64_t now, Value value, const log4cplus::Logger& logger, const char* caller);
    // False when nothing recorded lies within the last `slots` slots (at most kSlots) at `now`.
    bool window(uint32_t slots, uint64_t now, Window& window, const log4cplus::Logger& logger,
                const char* caller) const;

    // The slot `age` places before the newest one (0: the newest), and its place in the ring.
    const Slot& back(uint64_t age) const { return m_slots[index_back(age)]; }
    int32_t index_back(uint64_t age) const {
        return static_cast<int32_t>((m_index + kSlots - age % kSlots) % kSlots);
    }

private:
    void advance() { m_index = (m_index + 1) % kSlots; }

    Slot m_slots[kSlots];
    int32_t m_index = 0;
    uint64_t m_width;
};

extern template class TimeSlotRing<uint64_t>;
extern template class TimeSlotRing<int32_t>;

}  // namespace tarn
