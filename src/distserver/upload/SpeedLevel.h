#pragma once
// How hard the server as a whole holds its peers back while its total upload is over the
// limit: 0 not at all, up to 2. Shared by every session; it changes at most once a minute so
// that the sessions do not swing it back and forth between two measurements.
#include <atomic>
#include <cstdint>

namespace tarn {

class AppClock;

class SpeedLevel {
public:
    explicit SpeedLevel(const AppClock& clock) : m_clock(clock) {}

    int get() const { return m_level.load(); }
    // Takes `level` unless the level changed less than 61 seconds ago.
    void set(int level);

private:
    const AppClock& m_clock;
    std::atomic<int> m_level{0};
    std::atomic<int64_t> m_changed_at{0};  // seconds since 1970
};

}  // namespace tarn
