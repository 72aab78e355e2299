#include "distserver/upload/SpeedLevel.h"

#include "common/AppClock.h"

namespace tarn {

void SpeedLevel::set(int level) {
    const int64_t now = m_clock.steady_seconds();
    const int64_t since = now - m_changed_at.load();
    // A clock that went backwards counts as a recent change.
    if (level == m_level.load() || since < 61) {
        return;
    }
    m_level = level;
    m_changed_at = now;
}

}  // namespace tarn
