/*
 * Keeps a byte budget on a microsecond steady clock: time adds the rate's bytes per second up to
 * one second's worth, take subtracts and may drive it below zero, and give_back restores it up to
 * the same ceiling. Each query refills first, so callers pass only the current time; a rate of 0
 * makes the bucket unlimited. allowance lets a grant reach 20 ms of the rate beyond the budget,
 * and wait_us gives the time until an overdrawn budget is back at zero.
 */
#include "distserver/upload/RateBucket.h"

#include <algorithm>
#include <cstdint>

namespace tarn {

namespace {

constexpr uint64_t kUsPerSecond = 1000000;
// Far above any link; keeps every product below in range.
constexpr uint64_t kMaxRate = uint64_t(1) << 40;
constexpr uint64_t kMaxTake = uint64_t(1) << 40;
// A grant reaches this far beyond the budget: the rate's 20 ms.
constexpr uint64_t kSlicesPerSecond = 50;

}  // namespace

void RateBucket::set_rate(uint64_t bytes_per_second) {
    m_rate = std::min(bytes_per_second, kMaxRate);
    // Lowering the rate also lowers a fuller budget to the new one-second ceiling.
    m_budget = std::min<int64_t>(m_budget, static_cast<int64_t>(m_rate));
}

void RateBucket::refill(uint64_t now_us) {
    // The first reading only anchors the clock; nothing accrues before it.
    if (!m_started) {
        m_started = true;
        m_last_us = now_us;
        return;
    }
    // An earlier time (a reading taken before the last one) gives nothing.
    if (now_us <= m_last_us) {
        return;
    }
    const uint64_t elapsed = now_us - m_last_us;
    m_last_us = now_us;
    const int64_t cap = static_cast<int64_t>(m_rate);
    if (m_budget >= cap) {
        return;
    }
    // Never more than fills the budget: the time to do so bounds the product.
    const unsigned __int128 room = static_cast<uint64_t>(cap - m_budget);
    // m_carry keeps the sub-byte remainder in byte-microseconds: at 1024 B/s, 1500 us gives
    // 1536000, so 1 byte is added and 536000 is carried.
    const unsigned __int128 scaled = (unsigned __int128)elapsed * m_rate + m_carry;
    if (scaled >= room * kUsPerSecond) {
        m_budget = cap;
        m_carry = 0;
        return;
    }
    m_budget += static_cast<int64_t>(scaled / kUsPerSecond);
    m_carry = static_cast<uint64_t>(scaled % kUsPerSecond);
}

bool RateBucket::may_send(uint64_t now_us) {
    return budget(now_us) >= 0;
}

void RateBucket::take(uint64_t bytes, uint64_t now_us) {
    if (m_rate == 0) {
        return;
    }
    refill(now_us);
    m_budget -= static_cast<int64_t>(std::min(bytes, kMaxTake));
}

uint64_t RateBucket::allowance(uint64_t now_us) {
    if (m_rate == 0) {
        return UINT64_MAX;
    }
    const int64_t b = budget(now_us);
    if (b < 0) {
        return 0;
    }
    return static_cast<uint64_t>(b) + std::max<uint64_t>(m_rate / kSlicesPerSecond, 1);
}

void RateBucket::give_back(uint64_t bytes, uint64_t now_us) {
    if (m_rate == 0) {
        return;
    }
    refill(now_us);
    m_budget = std::min<int64_t>(m_budget + static_cast<int64_t>(std::min(bytes, kMaxTake)),
                                 static_cast<int64_t>(m_rate));
}

uint64_t RateBucket::wait_us(uint64_t now_us) {
    const int64_t b = budget(now_us);
    if (b >= 0 || m_rate == 0) {
        return 0;
    }
    const unsigned __int128 owed = (unsigned __int128)(uint64_t)(-b) * kUsPerSecond;
    if (owed <= m_carry) {
        return 0;
    }
    // Rounded up: at 100000 B/s, a budget of -500 with no carry waits 5000 us.
    return static_cast<uint64_t>((owed - m_carry + m_rate - 1) / m_rate);
}

int64_t RateBucket::budget(uint64_t now_us) {
    if (m_rate == 0) {
        return 0;
    }
    refill(now_us);
    return m_budget;
}

}  // namespace tarn
