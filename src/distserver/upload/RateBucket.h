#pragma once
// Holds a flow of bytes to a rate. What is sent is taken from a budget that refills at the
// rate, up to one second's worth; the flow may go on while the budget is not negative, so a
// flow held back resumes as soon as what it overdrew is repaid, and what a late wake-up
// would have lost stays in the budget (up to that second). The budget starts empty when the
// flow is first checked. A flow is granted at most what the budget holds plus one slice (a
// fiftieth of a second at the rate) at a time, and waits for the next grant until the slice is
// repaid, so however large a request, a new flow sends at most the rate times its age plus one
// slice: never a burst. Times are microseconds of a steady clock. Main thread only.
#include <cstdint>

namespace tarn {

class RateBucket {
public:
    // Bytes per second; 0 holds nothing back. A changed rate keeps the budget, within the
    // new rate's second.
    void set_rate(uint64_t bytes_per_second);
    uint64_t rate() const { return m_rate; }

    // True when the flow may send now (the budget is not negative).
    bool may_send(uint64_t now_us);
    // Bytes that went out.
    void take(uint64_t bytes, uint64_t now_us);
    // What the flow may send now: the budget plus one slice, 0 while the budget is negative,
    // UINT64_MAX without a rate.
    uint64_t allowance(uint64_t now_us);
    // Bytes taken ahead (a grant) that did not go out.
    void give_back(uint64_t bytes, uint64_t now_us);
    // Microseconds until the flow may send again; 0 when it may now.
    uint64_t wait_us(uint64_t now_us);
    // The budget after refilling to `now_us` (negative: owed).
    int64_t budget(uint64_t now_us);

private:
    void refill(uint64_t now_us);

    uint64_t m_rate = 0;
    int64_t m_budget = 0;
    uint64_t m_last_us = 0;
    uint64_t m_carry = 0;  // byte-microseconds below one byte, kept between refills
    bool m_started = false;
};

}  // namespace tarn
