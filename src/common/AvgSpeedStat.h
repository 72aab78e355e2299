#pragma once
// Average transfer speed over the last few time slots, without keeping a history.
//
// Not locked: each instance is used by one thread. Times are in milliseconds; 0 means now.
#include <cstdint>

namespace tarn {

class AvgSpeedStat {
public:
    static constexpr int kSlots = 5;

    // unit 1: minute slots; 0 (or anything else): second slots.
    explicit AvgSpeedStat(int32_t unit = 0);

    void put(uint64_t bytes, uint64_t now = 0);
    // Kilobytes (1024 bytes) per second over the last `slots` slots (at most 5).
    uint32_t get_avg_speed(uint32_t slots, uint64_t now = 0) const;

private:
    struct Slot {
        uint64_t start_time = 0;  // first record in the slot's interval
        uint64_t last_time = 0;   // 0: never written
        uint64_t bytes = 0;
    };

    uint64_t width() const;
    void advance();

    Slot m_slots[kSlots];
    int32_t m_index = 0;
    int32_t m_unit = 0;
    uint64_t m_first_time = 0;
};

}  // namespace tarn
