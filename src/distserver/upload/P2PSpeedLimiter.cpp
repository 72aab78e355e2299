#include "distserver/upload/P2PSpeedLimiter.h"

#include <algorithm>

#include "common/AppClock.h"
#include "common/DynamicConfiguration.h"
#include "common/Logging.h"
#include "common/SocketIo.h"
#include "distserver/catalogue/SeedFileInfo.h"
#include "distserver/upload/SpeedLevel.h"
#include "distserver/upload/UploadContext.h"
#include "distserver/upload/UploadSettings.h"
#include "distserver/upload/UploadStatRecord.h"

// Part of the session: it logs under the session's name, which is what operators filter on.
TARN_CLASS_LOGGER(P2PSession)

namespace tarn {

namespace {

constexpr uint32_t kSlots = AvgSpeedStat::kSlots;
// A session is measured only once it has sent for this long.
constexpr uint64_t kMinMeasuredMs = 500;
// Held back for its file's bandwidth share or for the speed level, a request sleeps at most
// this many times; then it goes anyway.
constexpr int32_t kMaxSleeps = 4;
constexpr int kHighestLevel = 2;

}  // namespace

P2PSpeedLimiter::P2PSpeedLimiter(const UploadContext& context, uint32_t remote_addr)
    : m_ctx(context), m_remote_addr(remote_addr) {}

void P2PSpeedLimiter::read_max_speed_allowed(const SeedFileInfo& seedfile) {
    // A reload of the settings files reaches the peers already served at their next request.
    const uint64_t generation = m_ctx.dyna_conf.generation();
    if (m_max_speed_allowed != -1 && generation == m_cap_generation) {
        return;
    }
    m_cap_generation = generation;
    const int32_t v = m_ctx.dyna_conf.get_int(seedfile.m_path, "distfiles.upload.speed.max.kb", 0);
    m_max_speed_allowed = static_cast<int16_t>(std::clamp<int32_t>(v, 0, INT16_MAX));
    LOG4CPLUS_INFO(logger(), "m_max_speed_allowed=" << m_max_speed_allowed);
}

void P2PSpeedLimiter::on_data_sent(uint64_t count, uint64_t now_ms) {
    if (m_first_upload_time == 0) {
        m_first_upload_time = now_ms == 0 ? 1 : now_ms;
    }
    m_upload_speed.put(count, now_ms);
    const uint64_t covered = std::min(count, m_granted);
    m_granted -= covered;
    const uint64_t beyond = count - covered;
    if (beyond == 0) {
        return;
    }
    const uint64_t steady = m_ctx.clock.steady_us();
    if (m_max_speed_allowed >= 1) {
        m_budget.take(beyond, steady);
    }
    if (m_ctx.settings.total_speed_max_kb >= 1) {
        m_ctx.upload_stat.m_total_bucket.take(beyond, steady);
    }
}

uint64_t P2PSpeedLimiter::grant() {
    end_grant();
    const int64_t total_max = m_ctx.settings.total_speed_max_kb;
    if (m_max_speed_allowed < 1 && total_max < 1) {
        return UINT64_MAX;
    }
    const uint64_t steady = m_ctx.clock.steady_us();
    RateBucket& total_budget = m_ctx.upload_stat.m_total_bucket;
    uint64_t allowed = UINT64_MAX;
    if (m_max_speed_allowed >= 1) {
        m_budget.set_rate(uint64_t(m_max_speed_allowed) * 1024);
        allowed = m_budget.allowance(steady);
    }
    if (total_max >= 1) {
        total_budget.set_rate(uint64_t(total_max) * 1024);
        allowed = std::min(allowed, total_budget.allowance(steady));
    }
    if (allowed == 0 || allowed == UINT64_MAX) {
        return allowed;
    }
    if (m_max_speed_allowed >= 1) {
        m_budget.take(allowed, steady);
    }
    if (total_max >= 1) {
        total_budget.take(allowed, steady);
    }
    m_granted = allowed;
    return allowed;
}

void P2PSpeedLimiter::end_grant() {
    if (m_granted == 0) {
        return;
    }
    const uint64_t steady = m_ctx.clock.steady_us();
    if (m_max_speed_allowed >= 1) {
        m_budget.give_back(m_granted, steady);
    }
    if (m_ctx.settings.total_speed_max_kb >= 1) {
        m_ctx.upload_stat.m_total_bucket.give_back(m_granted, steady);
    }
    m_granted = 0;
}

uint64_t P2PSpeedLimiter::pace_wait_ms() {
    const uint64_t steady = m_ctx.clock.steady_us();
    uint64_t wait_us = 0;
    if (m_max_speed_allowed >= 1) {
        wait_us = m_budget.wait_us(steady);
    }
    if (m_ctx.settings.total_speed_max_kb >= 1) {
        wait_us = std::max(wait_us, m_ctx.upload_stat.m_total_bucket.wait_us(steady));
    }
    return std::max<uint64_t>(1, (wait_us + 999) / 1000);
}

bool P2PSpeedLimiter::check_speed_over_max(uint32_t& speed, SeedFileInfo* seedfile) {
    speed = 0;
    m_budget_hold = false;
    // A peer that streams with REQUEST commands reads its cap only at the hand-shake: a reload
    // reaches it here.
    if (seedfile != nullptr && m_max_speed_allowed != -1 &&
        m_cap_generation != m_ctx.dyna_conf.generation())
        read_max_speed_allowed(*seedfile);
    const int64_t total_max = m_ctx.settings.total_speed_max_kb;
    SpeedLevel& speed_level = m_ctx.speed_level;
    if (m_max_speed_allowed < 1 && total_max < 1) {
        return false;
    }
    const uint64_t now = m_ctx.clock.steady_ms();
    const uint64_t steady = m_ctx.clock.steady_us();
    // The caps hold from the first byte: a peer, and the server as a whole, may go on only
    // while they have not taken more than their rate has given them.
    if (m_max_speed_allowed >= 1) {
        m_budget.set_rate(uint64_t(m_max_speed_allowed) * 1024);
        if (!m_budget.may_send(steady)) {
            const uint64_t age = m_first_upload_time == 0 || now < m_first_upload_time
                                     ? 0
                                     : now - m_first_upload_time;
            // A young session is measured over the seconds it has lived.
            const uint32_t slots = age < kSlots * 1000 ? uint32_t(age / 1000 + 1) : kSlots;
            speed = m_upload_speed.get_avg_speed(slots, now);
            m_budget_hold = true;
            return true;
        }
    }
    if (total_max >= 1) {
        RateBucket& total_budget = m_ctx.upload_stat.m_total_bucket;
        total_budget.set_rate(uint64_t(total_max) * 1024);
        if (!total_budget.may_send(steady)) {
            speed = m_ctx.upload_stat.get_upload_speed(kSlots, now);
            m_budget_hold = true;
            return true;
        }
    }
    // The speed level and the files' bandwidth shares look at what was measured, once the
    // session has sent for a while.
    if (m_first_upload_time == 0 || now < m_first_upload_time + kMinMeasuredMs) {
        return false;
    }
    const int64_t total = m_ctx.upload_stat.get_upload_speed(kSlots, now);
    LOG4CPLUS_DEBUG(logger(), "check_speed_over_max: total_speed_max="
                                  << total_max << ", max_peer_speed=" << m_max_speed_allowed
                                  << ", total_used_bandwith=" << total);
    // The level moves only outside a band of 1/40 of the limit around it.
    const int64_t slack = total_max / 40;
    const int level = speed_level.get();
    if (total_max < 1 || total <= total_max + slack) {
        if (total_max >= 1 && total < total_max - slack && level > 0) {
            speed_level.set(level - 1);
        }
        return false;
    }
    if (level < kHighestLevel) {
        speed_level.set(level + 1);
    }
    const int now_level = speed_level.get();
    if (now_level >= 0 && seedfile != nullptr && seedfile->m_bandwidth_share_kb >= 1) {
        const int64_t file_speed = seedfile->m_stat.m_upload_speed.get_avg_speed(kSlots, now);
        if (file_speed > int64_t(seedfile->m_bandwidth_share_kb) * 6 / 5 &&
            m_sleep_count < kMaxSleeps) {
            return true;
        }
    }
    if (now_level < kHighestLevel || m_sleep_count >= kMaxSleeps) {
        return false;
    }
    LOG4CPLUS_INFO(logger(),
                   "currently total upload speed exceeds limit (" << total_max << " kb/s).");
    return true;
}

uint64_t P2PSpeedLimiter::budget_wait_ms() {
    if (!m_over_limit || !m_budget_hold) {
        return 0;
    }
    return pace_wait_ms();
}

bool P2PSpeedLimiter::postpone_over_speed(SeedFileInfo* seedfile) {
    uint32_t speed = 0;
    if (!check_speed_over_max(speed, seedfile)) {
        m_over_limit = 0;
        return false;
    }
    LOG4CPLUS_INFO(logger(), "peer '" << ip_to_string(m_remote_addr) << "' upload speed(" << speed
                                      << ") over limit.");
    m_over_limit = 1;
    return true;
}

bool P2PSpeedLimiter::wake_after_sleep(SeedFileInfo* seedfile) {
    uint32_t speed = 0;
    if (!check_speed_over_max(speed, seedfile)) {
        m_over_limit = 0;
        const int32_t slept = m_sleep_count;
        m_sleep_count = 0;
        LOG4CPLUS_INFO(logger(), "peer '" << ip_to_string(m_remote_addr)
                                          << "' is allowed to upload after sleep " << slept
                                          << " times.");
        return true;
    }
    ++m_sleep_count;
    LOG4CPLUS_INFO(logger(), "peer '" << ip_to_string(m_remote_addr)
                                      << "' upload speed still over limit after sleep "
                                      << m_ctx.settings.speed_overmax_sleep_ms << " ms.");
    return false;
}

}  // namespace tarn
