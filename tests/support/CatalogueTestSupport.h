#pragma once
// Shared by the catalogue tests: settings with a clock the test moves, and identifiers built
// from a small number so that their order is obvious.
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "common/AppClock.h"
#include "distserver/catalogue/CatalogueSettings.h"
#include "distserver/catalogue/SeedFileInfo.h"

namespace tarn::test {

// An application clock for a test, started at 2010-01-01 12:00:00 UTC. `now` reads and moves
// it as a number of seconds (clock.now += 10), its steady and wall readings together, as they go
// when nobody sets the system's clock; `app` is the clock itself, for what takes one.
struct TestClock {
    // Seconds of the clock, as a number that can be read, set and moved.
    class Seconds {
    public:
        explicit Seconds(AppClock& clock) : m_clock(clock) {}
        Seconds(const Seconds&) = delete;
        operator int64_t() const { return m_clock.steady_seconds(); }
        Seconds& operator=(int64_t t) {
            m_clock.set_steady_seconds(t);
            m_clock.set_wall(static_cast<time_t>(t));
            return *this;
        }
        Seconds& operator+=(int64_t seconds) { return *this = *this + seconds; }
        Seconds& operator-=(int64_t seconds) { return *this = *this - seconds; }

    private:
        AppClock& m_clock;
    };

    TestClock() { now = 1262347200; }
    TestClock(const TestClock&) = delete;
    TestClock& operator=(const TestClock&) = delete;

    AppClock app;
    Seconds now{app};
};

inline std::shared_ptr<CatalogueSettings> make_settings(const AppClock& clock) {
    auto s = std::make_shared<CatalogueSettings>();
    s->clock = &clock;
    return s;
}

inline std::shared_ptr<CatalogueSettings> make_settings(TestClock& clock) {
    return make_settings(clock.app);
}

// Seconds since 1970 of a local time, as the catalogue's time strings mean it.
inline int64_t local_time(int year, int month, int day, int hour, int minute, int second = 0) {
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// 20 bytes: first byte `first`, the rest `fill`.
inline ContentId make_id(uint8_t first, uint8_t fill = 0) {
    ContentId id;
    id.fill(fill);
    id[0] = first;
    return id;
}

inline std::unique_ptr<SeedFileInfo> make_record(const std::string& path, uint64_t size,
                                                 uint8_t cid, uint8_t gcid,
                                                 std::shared_ptr<const CatalogueSettings> settings,
                                                 bool part = false) {
    const ContentId c = make_id(cid);
    const ContentId g = make_id(gcid, 0xEE);
    return std::make_unique<SeedFileInfo>("666", path, size, c.data(), g.data(), part,
                                          std::move(settings));
}

// A file of the given size, mostly unallocated (zeros), starting with `marker` so that files of
// equal size get different identifiers.
std::string make_sparse_file(const std::string& path, uint64_t size,
                             const std::string& marker = std::string());

}  // namespace tarn::test
