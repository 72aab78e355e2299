/*
 * Decides whether a new peer connection is accepted and how many bytes one peer may download of a
 * seed file. calc_max_upload_bytes takes a snapshot of the file's statistics as an UploadFileLoad.
 * If the file is under-uploaded and not crowded, it grants a plain percentage of the size.
 * Otherwise it runs a per-mille ratio through adjustments for file size, peer level, sessions,
 * local hour, NAT and old clients, clamps it to 1..1000 and applies it to the size. The clock and
 * the environment callbacks supply the time, the hour and the session count; the settings are
 * copied at construction.
 */
#include "distserver/upload/CommonUploadPolicy.h"

#include <cmath>
#include <ctime>
#include <utility>

#include "common/AppClock.h"
#include "common/Logging.h"
#include "distserver/catalogue/SeedFileInfo.h"
#include "distserver/upload/UploadSettings.h"

TARN_CLASS_LOGGER(CommonUploadPolicy)

namespace tarn {

namespace {

// a * b / c without overflow for any file size the system can hold.
uint64_t mul_div(uint64_t a, uint64_t b, uint64_t c) {
    // The product is exact in 128 bits, and a quotient above UINT64_MAX saturates instead of
    // wrapping.
    const unsigned __int128 v = static_cast<unsigned __int128>(a) * b / c;
    return v > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(v);
}

bool product_below(uint64_t total, uint64_t size, uint64_t multiplier) {
    // Both sides are compared in 128 bits, so a huge size times 400 cannot wrap and turn the
    // comparison around.
    return static_cast<unsigned __int128>(total) <
           static_cast<unsigned __int128>(size) * multiplier;
}

// Truncates toward zero like the integer arithmetic of the other steps.
int64_t scale(int64_t ratio, double factor) {
    // For example, a ratio of 700 with factor sqrt(0.5) gives 494.97, which truncates to 494.
    return static_cast<int64_t>(static_cast<double>(ratio) * factor);
}
int64_t shrink(int64_t ratio, double divisor) {
    return static_cast<int64_t>(static_cast<double>(ratio) / divisor);
}

}  // namespace

CommonUploadPolicy::CommonUploadPolicy(const UploadSettings& settings, const AppClock& clock,
                                       Environment environment)
    : m_clock(clock),
      m_environment(std::move(environment)),
      m_max_connections(settings.max_connections),
      m_nat_percent(settings.nat_percent),
      m_old_client_percent(settings.old_client_percent),
      m_speedup_mode(settings.speedup_mode_enabled),
      m_p2p50_max_upload_percent(settings.p2p50_max_upload_percent),
      m_p2p40_max_upload_percent(settings.p2p40_max_upload_percent),
      m_little_file_ubound(settings.little_file_ubound),
      m_small_file_ubound(settings.small_file_ubound),
      m_medium_file_ubound(settings.medium_file_ubound),
      m_big_file_lbound(settings.big_file_lbound) {}

void CommonUploadPolicy::set_session_count_source(std::function<int32_t()> source) {
    m_environment.session_count = std::move(source);
}

uint64_t CommonUploadPolicy::now_ms() const {
    return m_clock.steady_ms();
}

int CommonUploadPolicy::local_hour() const {
    if (m_environment.local_hour)
        return m_environment.local_hour();
    const time_t now = m_clock.wall_now();
    struct tm local {};
    // If localtime_r fails, the hour falls back to 12, which is outside both hour bands, so no
    // time adjustment applies.
    if (localtime_r(&now, &local) == nullptr)
        return 12;
    return local.tm_hour;
}

int32_t CommonUploadPolicy::session_count() const {
    // With no session count source, the count is 0.
    return m_environment.session_count ? m_environment.session_count() : 0;
}

bool CommonUploadPolicy::allow_new_connection() {
    if (session_count() < m_max_connections)
        return true;
    LOG4CPLUS_INFO(logger(),
                   "active p2p sessions >= " << m_max_connections
                                             << ", so new connection will rejected immediately.");
    return false;
}

int CommonUploadPolicy::peer_resource_level(uint64_t now_ms, const UploadFileLoad& file) const {
    // An unknown (negative) count gives the middle level, 5.
    if (file.peer_count < 0)
        return 5;
    const int64_t now = static_cast<int64_t>(now_ms / 1000);
    // The age is in seconds. From 14401 s on the count is ignored and level 5 is returned; from
    // 7201 s it is cut by a quarter, so 100 becomes 75.
    const int64_t age = now - static_cast<int64_t>(file.peer_count_time);
    if (age >= 14401) {
        LOG4CPLUS_INFO(logger(), "peerrc count fetched 4 hours before, querytime="
                                     << file.peer_count_time << ", curtime=" << now);
        return 5;
    }
    int64_t count = file.peer_count;
    if (age >= 7201) {
        LOG4CPLUS_INFO(logger(), "peerrc count fetched 2 hours before, querytime="
                                     << file.peer_count_time << ", curtime=" << now);
        count = count * 3 / 4;
    }
    // The marks grow with the file size. Files above big_file_lbound use 80/240/800/2000, files
    // above small_file_ubound use 40/120/400/1000, and smaller files use 10/30/100/250.
    const int64_t little = file.file_size > m_big_file_lbound     ? 80
                           : file.file_size > m_small_file_ubound ? 40
                                                                  : 10;
    const int64_t below_avg = little * 3;
    const int64_t above_avg = little * 10;
    const int64_t too_much = little * 25;
    LOG4CPLUS_INFO(logger(), "for file(size=" << file.file_size << ") little_mark=" << little
                                              << ", below_avg_mark=" << below_avg
                                              << ", above_avg_mark=" << above_avg
                                              << ", too_much_mark=" << too_much
                                              << ",  and cur peerrc count is " << count);
    // The order of the checks matters: too_much is tested before above_avg. With little=40, a
    // count of 300 fails the first three tests and falls below 400, so it gets level 5.
    if (count < little)
        return 1;
    if (count <= below_avg)
        return 3;
    if (count > too_much)
        return 9;
    if (count < above_avg)
        return 5;
    return 7;
}

bool CommonUploadPolicy::is_under_uploaded(const UploadFileLoad& file) const {
    // A file counts as under-uploaded while its total upload stays below its size times 400 for
    // little files, stepping down to 50 for the largest.
    const uint64_t multiplier = file.file_size <= m_little_file_ubound   ? 400
                                : file.file_size <= m_small_file_ubound  ? 200
                                : file.file_size <= m_medium_file_ubound ? 100
                                                                         : 50;
    return product_below(file.uploaded_total, file.file_size, multiplier);
}

int64_t CommonUploadPolicy::adjust_by_file_size(int64_t ratio, const UploadFileLoad& file) const {
    const uint64_t multiplier = file.file_size <= m_little_file_ubound   ? 6000
                                : file.file_size <= m_small_file_ubound  ? 4000
                                : file.file_size <= m_medium_file_ubound ? 2500
                                                                         : 1500;
    // Only a file uploaded more than `multiplier` times its size is held back.
    const unsigned __int128 expected_bytes =
        static_cast<unsigned __int128>(file.file_size) * multiplier;
    // A zero size returns before the square root. For example, a ratio of 500 with four times the
    // expected bytes uploaded becomes 500 / sqrt(4) = 250.
    if (file.file_size == 0 || file.uploaded_total <= expected_bytes)
        return ratio;
    const double expected = static_cast<double>(file.file_size) * static_cast<double>(multiplier);
    const double uploaded = static_cast<double>(file.uploaded_total);
    return shrink(ratio, std::sqrt(uploaded / expected));
}

UploadFileLoad CommonUploadPolicy::load_of(SeedFileInfo& file, uint64_t now_ms) {
    UploadFileLoad load;
    load.path = file.m_path;
    load.file_size = file.m_file_size;
    load.peer_count = file.m_peer_count;
    load.peer_count_time = file.m_peer_count_time;
    // The total counts uploads of both protocol generations.
    load.uploaded_total = file.m_stat.m_total_p2p40_uploaded + file.m_stat.m_total_p2p50_uploaded;
    load.cur_sessions = file.m_stat.session_count();
    load.sessions_last_5min = file.m_stat.recent_sessions(5, now_ms);
    load.sessions_last_2min = file.m_stat.recent_sessions(2, now_ms);
    return load;
}

uint64_t CommonUploadPolicy::calc_max_upload_bytes(bool behind_nat, bool old_client,
                                                   SeedFileInfo* file) {
    if (file == nullptr)
        return kMinUploadBytes;
    const UploadFileLoad load = load_of(*file, now_ms());
    return calc_max_upload_bytes(behind_nat, old_client, &load);
}

uint64_t CommonUploadPolicy::calc_max_upload_bytes(bool behind_nat, bool old_client,
                                                   const UploadFileLoad* file) {
    if (file == nullptr)
        return kMinUploadBytes;
    const uint64_t size = file->file_size;
    // Speedup mode grants the size plus a fifth regardless of any other input; 1000 bytes becomes
    // 1200.
    if (m_speedup_mode)
        return size + size / 5;

    int64_t max_percent = old_client ? m_p2p40_max_upload_percent : m_p2p50_max_upload_percent;
    // Files up to small_file_ubound are never held to the configured percentage.
    if (size <= m_small_file_ubound)
        max_percent = 100;

    const int level = peer_resource_level(now_ms(), *file);
    LOG4CPLUS_INFO(logger(), "seedfile (" << file->path << ") online peerrc level is " << level);

    const int32_t s5 = file->sessions_last_5min;
    const int32_t n = file->cur_sessions;
    // The configured cap applies only to a busy file; with fewer than 4 current sessions and fewer
    // than 6 in 5 minutes, the percentage is lifted to 100.
    if (max_percent < 100 && n < 4 && s5 < 6) {
        LOG4CPLUS_DEBUG(logger(), "seedfile '" << file->path
                                               << "' is not hot now, so max upload percent "
                                                  "adjust to 100%.");
        max_percent = 100;
    }
    if (max_percent < 100 && level < 2) {
        LOG4CPLUS_DEBUG(logger(), "seedfile '" << file->path
                                               << "' online peerc is too little, so max upload "
                                                  "percent adjust to 100%.");
        max_percent = 100;
    }

    const int32_t s2 = file->sessions_last_2min;
    // This path skips the ratio steps and the kMinUploadBytes floor; a size of 1,000,000 at 100 %
    // returns 1,200,000.
    if (level < 7 && s2 < 20 && is_under_uploaded(*file)) {
        const uint64_t b =
            max_percent <= 0 ? 0 : mul_div(size, static_cast<uint64_t>(max_percent), 100);
        return b + b / 5;
    }

    LOG4CPLUS_DEBUG(logger(), "last_5min_sessions=" << s5 << ", last_2min_sessions=" << s2
                                                    << ", cur_session_num=" << n
                                                    << ", max_percent=" << max_percent);
    // The percentage becomes per mille here, so 60 % gives 600.
    int64_t ratio = max_percent * 1000 / 100;
    auto changed = [&ratio](int64_t next, const char* what) {
        if (next != ratio) {
            LOG4CPLUS_DEBUG(logger(), "adjust by " << what << ", upload ratio changed from "
                                                   << ratio << " to " << next);
        }
        ratio = next;
    };

    // A file four times small_file_ubound divides the ratio by sqrt(4), so 600 becomes 300.
    if (size > m_small_file_ubound && m_small_file_ubound > 0) {
        changed(shrink(ratio, std::sqrt(static_cast<double>(size) /
                                        static_cast<double>(m_small_file_ubound))),
                "filesize");
    }
    changed(adjust_by_file_size(ratio, *file), "filesize");

    // The peer levels are 1, 3, 5, 7 and 9: 9 halves the ratio, 7 takes three quarters, 1 and 3
    // add a quarter, and 5 leaves it unchanged.
    if (level >= 9) {
        changed(ratio / 2, "online peerrc num");
    } else if (level >= 7) {
        changed(ratio * 3 / 4, "online peerrc num");
    } else if (level < 4) {
        changed(ratio * 5 / 4, "online peerrc num");
    }

    // Above kFullRatioSessions, the ratio scales by sqrt(kFullRatioSessions / n); four times that
    // many sessions halves it.
    if (kFullRatioSessions < n) {
        changed(scale(ratio, std::sqrt(static_cast<double>(kFullRatioSessions) / n)),
                "cur session num");
    } else if (n < 6 && s5 < 11) {
        changed(ratio * 7 / 5, "cur session num");
    }

    const int hour = local_hour();
    int64_t by_hour = ratio;
    // From 21 to 23 h the ratio drops a fifth, and from 4 to 7 h it gains a fifth; integer
    // division applies, so 600 becomes 480 or 720.
    if (hour >= 21 && hour <= 23) {
        by_hour = ratio * 4 / 5;
    } else if (hour >= 4 && hour <= 7) {
        by_hour = ratio * 6 / 5;
    }
    if (by_hour != ratio) {
        LOG4CPLUS_INFO(logger(), "adjust by update time, upload ratio changed from "
                                     << ratio << " to " << by_hour);
        ratio = by_hour;
    }

    // The NAT and old-client percentages act on the adjusted ratio before the clamp.
    if (behind_nat)
        ratio = ratio * m_nat_percent / 100;
    if (old_client)
        ratio = ratio * m_old_client_percent / 100;
    // The clamp keeps the ratio within 1..1000, so before the margin no more than the whole file
    // is granted.
    if (ratio < 1)
        ratio = 1;
    if (ratio > 1000)
        ratio = 1000;
    LOG4CPLUS_INFO(logger(), "upload ratio for this peer is " << ratio);

    const uint64_t b = mul_div(size, static_cast<uint64_t>(ratio), 1000);
    // For example, a size of 10,000,000 at ratio 300 gives 3,000,000 plus a tenth, which is
    // 3,300,000. A result below kMinUploadBytes returns the floor, without the margin.
    return b < kMinUploadBytes ? kMinUploadBytes : b + b / 10;
}

}  // namespace tarn
