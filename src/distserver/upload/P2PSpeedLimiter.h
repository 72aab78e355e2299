#pragma once
// How fast one peer may download: measures what its session sends, holds the peer's next
// request back while it has taken more than its own cap allows (the per-file setting
// distfiles.upload.speed.max.kb) or while the server as a whole has taken more than its total
// limit, and moves the process-wide speed level with the total. Both limits are budgets on
// the steady clock (RateBucket), so they hold from the first request on. A
// held-back request sleeps for the sleep period and is tried again on the read time-out.
// Within a request, each hand-over to the send-file pool is granted what both budgets allow
// now, taken from them ahead so that peers sharing the total limit cannot spend it twice; what
// the worker did not send goes back when its result arrives. Main thread only.
#include <cstdint>

#include "common/AvgSpeedStat.h"
#include "distserver/upload/RateBucket.h"

namespace tarn {

class SeedFileInfo;
struct UploadContext;

class P2PSpeedLimiter {
public:
    // `remote_addr` names the peer in log lines.
    P2PSpeedLimiter(const UploadContext& context, uint32_t remote_addr);

    // Reads the file's per-peer cap, once per session and again after a reload of the
    // settings files.
    void read_max_speed_allowed(const SeedFileInfo& seedfile);
    // File data the session has just sent; what is beyond the open grant is taken from the
    // budgets now.
    void on_data_sent(uint64_t count, uint64_t now_ms);
    // Data bytes the next hand-over to the pool may send, taken from the budgets now (the
    // grant stays open until end_grant): UINT64_MAX without a cap or a total limit, 0 while
    // either budget is overdrawn.
    uint64_t grant();
    // The hand-over is over: what its grant did not cover in data sent goes back.
    void end_grant();
    // A transfer stopped at its grant: milliseconds until the budgets allow the next (>= 1).
    uint64_t pace_wait_ms();

    // True when the peer must wait before its next request; `speed` gets the session's
    // measured speed when that decided it. `seedfile` may be null.
    bool check_speed_over_max(uint32_t& speed, SeedFileInfo* seedfile);
    // Before a request: true (and over the limit from now on) when the request must wait.
    bool postpone_over_speed(SeedFileInfo* seedfile);
    // The sleep of a held-back request is over: true when the request may go now (no longer
    // over the limit), false when it sleeps once more.
    bool wake_after_sleep(SeedFileInfo* seedfile);
    // A held-back GET counts its sleeps from the start.
    void count_sleep() { ++m_sleep_count; }

    bool is_over_limit() const { return m_over_limit != 0; }
    // Held back by the per-peer cap or the total limit (rather than by the speed level or the
    // file's bandwidth share): the milliseconds until the budget that holds it allows the
    // request again (at least 1); 0 when no budget holds the request.
    uint64_t budget_wait_ms();
    // KiB/s over the last `slots` seconds.
    uint32_t get_upload_speed(uint32_t slots, uint64_t now_ms) const {
        return m_upload_speed.get_avg_speed(slots, now_ms);
    }

private:
    const UploadContext& m_ctx;
    const uint32_t m_remote_addr;      // network byte order
    int16_t m_max_speed_allowed = -1;  // KiB/s; < 1 no per-peer cap; -1 not yet read
    uint64_t m_cap_generation = 0;     // of the settings files it was read from
    uint64_t m_first_upload_time = 0;  // ms of the first data sent, 0 before
    AvgSpeedStat m_upload_speed;       // second slots
    RateBucket m_budget;               // the per-peer cap
    uint64_t m_granted = 0;            // taken ahead for the open grant, not yet sent
    int32_t m_sleep_count = 0;         // sleeps of the request held back now
    uint8_t m_over_limit = 0;          // a request is held back
    bool m_budget_hold = false;        // ... by a budget, at the last check
};

}  // namespace tarn
