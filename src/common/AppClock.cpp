#include "common/AppClock.h"

namespace tarn {

AppClock::AppClock() : m_now(std::time(nullptr)) {}

void AppClock::refresh() {
    set(std::time(nullptr));
}

}  // namespace tarn
