/*
 * Once per interval this appends the whole upload record's line to the day's upload file and
 * offers the interval's traffic to the statistics sender. As configured, it also appends per-file
 * session lines, the send-file pool's status and the unfinished uploads' line, each to a file
 * named by its prefix plus the date. A group's interval counters go into that group's Totals and
 * are reset only after its line was written. The same pass checks the CID down-times handler's
 * last activity on the steady clock. Once per query interval it also hands each complete file's
 * counters to query_file and starts them again.
 */
#include "distserver/app/DumpP2PStatHandler.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "common/AppClock.h"
#include "common/ConfigReader.h"
#include "common/FileInfo.h"
#include "common/LineField.h"
#include "common/LocalTime.h"
#include "common/Logging.h"
#include "common/SocketIo.h"
#include "common/Text.h"
#include "distserver/app/StatusFile.h"
#include "distserver/app/TimerInterval.h"
#include "distserver/catalogue/SeedFileList.h"
#include "distserver/upload/SpeedLevel.h"
#include "distserver/upload/UploadStatRecord.h"
#include "statcommand/StatCmdServerTraffic.h"

TARN_CLASS_LOGGER(DumpP2PStatHandler)

namespace tarn {

namespace {

// Average speeds of the dumps are taken over the last five seconds.
constexpr uint32_t kSpeedSlots = 5;
// The block summary lists the first blocks only: a file has up to 128.
constexpr int32_t kSummaryBlocks = 8;

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf returns the length the full text would need, so a 1500-character result gives n = 1500
// and is cut to the 1023 characters the buffer holds. An encoding error (negative n) and empty
// output both give an empty string.
std::string format(const char* fmt, ...) {
    char buf[1024];
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    if (n <= 0)
        return std::string();
    return std::string(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

// Negative counts are clamped at 0 before they go into the unsigned totals, so m_new_sessions of
// -3 adds nothing rather than a huge number.
void add_interval(DumpP2PStatHandler::Totals& totals, const UploadStatGroup& g) {
    totals.p2p40_uploaded += g.m_p2p40_uploaded;
    totals.p2p50_uploaded += g.m_p2p50_uploaded;
    totals.new_sessions += static_cast<uint64_t>(std::max(g.m_new_sessions, 0));
    totals.cut_peers += static_cast<uint64_t>(std::max(g.m_cut_num, 0));
}

}  // namespace

// The three boolean keys are on only when the value is exactly 1, so 2 or -1 counts as off.
// cid_downtimes_empty_waitms is not read here and keeps its default unless the caller sets it.
DumpP2PStatHandler::Settings DumpP2PStatHandler::Settings::from_config(const ConfigReader& c) {
    Settings s;
    s.interval_seconds = c.get_int("distserver.p2pstat.dump.interval.seconds", 30);
    if (s.interval_seconds < 1) {
        LOG4CPLUS_WARN(logger(), "distserver.p2pstat.dump.interval.seconds is invalid: "
                                     << s.interval_seconds << ", 30 is used.");
        s.interval_seconds = 30;
    }
    s.p2pstat_file = c.get_string("distserver.p2pstat.dump.file", "../stat/upload_stat_");
    s.unfinished_file = c.get_string("distserver.upload.unfinished.files", "");
    s.session_stat_enabled = c.get_int("distserver.seedfile.session.stat.enabled", 0) == 1;
    s.session_stat_file =
        c.get_string("distserver.seedfile.session.stat.file", "../stat/seedfile_session_stat_");
    s.session_stat_inactive = c.get_int("distserver.seedfile.session.stat.inactive", 0) == 1;
    s.dump_block_score = c.get_int("distserver.seedfile.dump.block.score", 1) == 1;
    s.server_status_file = c.get_string("distserver.server.status.file", "../stat/server_status_");
    return s;
}

int32_t DumpP2PStatHandler::Settings::interval_ms() const {
    return timer_interval_ms(interval_seconds, 1000);
}

// m_last_file_query reads m_ctx.clock, which works only because m_ctx is declared before it and so
// is built first.
DumpP2PStatHandler::DumpP2PStatHandler(const Settings& settings, Context context)
    : m_settings(settings),
      m_ctx(std::move(context)),
      m_last_file_query(m_ctx.clock.steady_seconds()) {}

// The next time-out is armed first. dump() returns nothing, and its failures only log.
void DumpP2PStatHandler::handle_timeout(int, event_info*) {
    LOG4CPLUS_INFO(logger(), "dump p2p stat now.");
    rearm_timer(*this, m_settings.interval_ms());
    dump();
}

// Both line builders are static and read only the group passed in. "band" is the upload speed
// averaged over kSpeedSlots slots, truncated to int, and level is what the caller passes.
std::string DumpP2PStatHandler::all_uploads_line(const UploadStatGroup& g, int level,
                                                 uint64_t now_ms) {
    return format(
        "(sessions,%d,%d,%d), (files,%d,%d), (cut_no_slow,%d), (upload,%s,%s), "
        "(band=%d, level=%d)",
        g.m_cur_sessions, g.m_max_sessions, g.m_new_sessions, g.m_file_num1, g.m_file_num2,
        g.m_cut_num, size_string(g.m_p2p40_uploaded).c_str(),
        size_string(g.m_p2p50_uploaded).c_str(),
        static_cast<int>(g.m_upload_speed.get_avg_speed(kSpeedSlots, now_ms)), level);
}

std::string DumpP2PStatHandler::unfinished_line(const UploadStatGroup& g, int level,
                                                uint64_t now_ms) {
    return format("(sessions,%d,%d,%d), (upload,%s,%s), (band=%d, level=%d)", g.m_cur_sessions,
                  g.m_max_sessions, g.m_new_sessions, size_string(g.m_p2p40_uploaded).c_str(),
                  size_string(g.m_p2p50_uploaded).c_str(),
                  static_cast<int>(g.m_upload_speed.get_avg_speed(kSpeedSlots, now_ms)), level);
}

// The upload line and the traffic are both taken from the counters before reset_interval runs, and
// a failed write leaves them standing, so the next line covers two intervals. File names and
// stamps use the wall clock; the liveness check and the query round use steady seconds.
void DumpP2PStatHandler::dump() {
    const time_t now = m_ctx.clock.wall_now();
    const bool written = dump_upload_stat(now);
    send_server_traffic(now);
    UploadStatGroup& all = m_ctx.record.m_all;
    if (!written) {
        LOG4CPLUS_WARN(logger(), "dump p2p stat failed!");
    } else {
        add_interval(m_all_totals, all);
        all.reset_interval();
    }
    if (m_settings.session_stat_enabled)
        dump_session_stat(now);
    dump_server_status(now);
    check_stathub_handler(m_ctx.clock.steady_seconds());
    query_files(m_ctx.clock.steady_seconds());
    if (!m_settings.unfinished_file.empty())
        dump_unfinished_stat(now);
}

// The round is skipped when querying is off (interval 0 or below) or comes too soon. With an
// interval of 600 and the last round at 1000 s, a call at 1500 s returns and one at 1600 s runs.
// The reads with false as second argument leave the counters alone; only after query_file accepts
// (or is unset) do the calls with true start them again.
void DumpP2PStatHandler::query_files(int64_t now) {
    if (m_ctx.file_query_interval_seconds <= 0 ||
        now - m_last_file_query < m_ctx.file_query_interval_seconds) {
        return;
    }
    // The stamp moves even if every file is refused, so refused counts wait a full interval
    // instead of being offered on each dump.
    m_last_file_query = now;
    int queried = 0;
    const int n = m_ctx.catalogue.size();
    for (int i = 0; i < n; ++i) {
        SeedFileInfo* f = m_ctx.catalogue.at(i);
        // Statistics are kept for complete files only.
        if (f == nullptr || f->m_is_part_file)
            continue;
        SeedFileStat& stat = f->m_stat;
        FileQuery q;
        q.cid = f->m_cid.data();
        q.file_size = f->m_file_size;
        q.uploaded_bytes = stat.get_uploaded_since_reset(true, false) +
                           stat.get_uploaded_since_reset(false, false);
        q.max_speed_kb = stat.m_max_down_speed;
        q.min_speed_kb = stat.m_min_down_speed;
        q.total_speed_kb = stat.m_sum_down_speed;
        q.speed_session_num = stat.m_down_speed_count;
        // A refused query keeps its counts for the next round. Without a taker the counts
        // still start again: the file status pass closes only files without uploads since.
        if (m_ctx.query_file && !m_ctx.query_file(q))
            continue;
        ++queried;
        stat.get_uploaded_since_reset(true, true);
        stat.get_uploaded_since_reset(false, true);
        stat.m_max_down_speed = 0;
        stat.m_min_down_speed = 0;
        stat.m_sum_down_speed = 0;
        stat.m_down_speed_count = 0;
    }
    LOG4CPLUS_INFO(logger(),
                   "cid down-times queried for " << queried << " of " << n << " seedfiles.");
}

// This returns false on an empty prefix or a failed open or write, which makes dump() keep the
// interval counters. The line starts with the wall time and the interval, as "[<time>, 30s] - ".
bool DumpP2PStatHandler::dump_upload_stat(time_t now) {
    if (m_settings.p2pstat_file.empty()) {
        LOG4CPLUS_WARN(logger(), "p2p stat filename is empty!");
        return false;
    }
    const std::string file = m_settings.p2pstat_file + date_string(now);
    const std::string line =
        format("[%s, %ds] - ", time_string(now).c_str(), m_settings.interval_seconds) +
        all_uploads_line(m_ctx.record.m_all, m_ctx.speed_level.get(), m_ctx.clock.steady_ms()) +
        "\n";
    const StatusFileResult r = append_status_file(file, line);
    // The seed file count is handed over before the write result is checked, so it updates even
    // when the file cannot be written.
    if (m_ctx.set_seedfile_count)
        m_ctx.set_seedfile_count(m_ctx.catalogue.size());
    if (r.stage == StatusFileResult::kOpenFailed) {
        LOG4CPLUS_WARN(logger(), "failed to open file '" << file << "', errno=" << r.error);
        return false;
    }
    if (r.stage == StatusFileResult::kWriteFailed) {
        LOG4CPLUS_WARN(logger(), "write() returns -1 when try to write "
                                     << line.size() << " bytes, errno=" << r.error);
        return false;
    }
    return true;
}

void DumpP2PStatHandler::send_server_traffic(time_t now) {
    if (!m_ctx.send_stat)
        return;
    UploadStatGroup& g = m_ctx.record.m_all;
    // The command carries only bytes not yet accepted. With 5000 uploaded and 3000 reported it
    // carries 2000; if the reported figure is the larger, the min gives 0.
    const uint64_t uploaded = g.m_p2p40_uploaded + g.m_p2p50_uploaded;
    auto cmd = std::make_unique<StatCmdServerTraffic>(static_cast<uint32_t>(now));
    // When there is no hook or the address is unknown, 0 is formatted.
    cmd->m_server_ip = ip_to_string(m_ctx.external_ip ? m_ctx.external_ip() : 0);
    cmd->m_peerid = m_ctx.peer_id;
    cmd->m_stat_time = static_cast<uint32_t>(now);
    cmd->m_time_span = static_cast<uint32_t>(m_settings.interval_seconds);
    cmd->m_cur_user_count = static_cast<uint32_t>(g.m_cur_sessions);
    cmd->m_max_user_count = static_cast<uint32_t>(g.m_max_sessions);
    cmd->m_file_num1 = static_cast<uint32_t>(g.m_file_num1);
    cmd->m_file_num2 = static_cast<uint32_t>(g.m_file_num2);
    // The file keeps the counts of dumps it could not take; the statistics server adds up what
    // it is sent, so it gets each byte once.
    cmd->m_uploaded_bytes = uploaded - std::min(g.m_uploaded_reported, uploaded);
    if (m_ctx.send_stat(std::move(cmd))) {
        // This is updated only when the sender took the command, so refused bytes go into the next
        // dump's command.
        g.m_uploaded_reported = uploaded;
        LOG4CPLUS_INFO(logger(), "successfully add server-traffic stat to sender queue.");
    } else {
        LOG4CPLUS_WARN(logger(), "failed to add server-traffic stat to sender queue.");
    }
}

// The block score is the average KiB per block followed by at most kSummaryBlocks per-block
// figures. For example, 4000 KiB over 10 blocks gives "[score=400:...]", and a file with no blocks
// shows "[score=0:]".
std::string DumpP2PStatHandler::file_session_line(SeedFileInfo& f, time_t now) const {
    const uint64_t now_ms = m_ctx.clock.steady_ms();
    std::string line = format("[%s, %s]", time_string(now).c_str(), f.m_cid_hex.c_str());
    line += format("[maxConn=%d, curConn=%d]", f.m_connection_share, f.m_stat.session_count());
    line += format("[new_1min=%d, new_5min=%d]", f.m_stat.recent_sessions(1, now_ms),
                   f.m_stat.recent_sessions(5, now_ms));
    if (m_settings.dump_block_score) {
        // Average KiB uploaded per block, then the first blocks' own figures.
        const uint32_t avg = f.m_block_count > 0
                                 ? f.m_uploaded_kb_total / static_cast<uint32_t>(f.m_block_count)
                                 : 0;
        line += format("[score=%u:", avg);
        const int32_t shown = std::min(f.m_block_count, kSummaryBlocks);
        for (int32_t i = 0; i < shown; ++i)
            line += format(i == 0 ? "%u" : ",%u", f.m_block_stats[i].uploaded_kb);
        line += "]";
    }
    line += format("[RcNum=%d]", f.m_peer_count);
    line += format("[band=%d, used=%d]", f.m_bandwidth_share_kb,
                   static_cast<int>(f.m_stat.m_upload_speed.get_avg_speed(kSpeedSlots, now_ms)));
    line += "[" + escape_line_field(base_name(f.m_path)) + "]\n";
    return line;
}

// Files with nothing uploaded on either counter are left out unless session_stat_inactive is set,
// and the counters are only read here. The closing "\n" leaves a blank line after each dump and is
// written even when no file qualifies. Failures only log.
void DumpP2PStatHandler::dump_session_stat(time_t now) {
    if (m_settings.session_stat_file.empty()) {
        LOG4CPLUS_WARN(logger(), "seedfile session stat filename is empty!");
        return;
    }
    const std::string file = m_settings.session_stat_file + date_string(now);
    std::string text;
    const int n = m_ctx.catalogue.size();
    for (int i = 0; i < n; ++i) {
        SeedFileInfo* f = m_ctx.catalogue.at(i);
        if (f == nullptr)
            continue;
        if (!m_settings.session_stat_inactive &&
            f->m_stat.get_uploaded_since_reset(true, false) == 0 &&
            f->m_stat.get_uploaded_since_reset(false, false) == 0) {
            continue;
        }
        text += file_session_line(*f, now);
    }
    text += "\n";
    const StatusFileResult r = append_status_file(file, text);
    if (r.stage == StatusFileResult::kOpenFailed) {
        LOG4CPLUS_WARN(logger(), "failed to open file '" << file << "', errno=" << r.error);
    } else if (r.stage == StatusFileResult::kWriteFailed) {
        LOG4CPLUS_WARN(logger(), "write seedfile session stat file failed, errno=" << r.error);
    }
}

// Without a send-file pool hook the status is empty, and "[<time>] " is still appended.
void DumpP2PStatHandler::dump_server_status(time_t now) {
    if (m_settings.server_status_file.empty()) {
        LOG4CPLUS_WARN(logger(), "server status file not specified, dump failed!");
        return;
    }
    const std::string file = m_settings.server_status_file + date_string(now);
    const std::string status = m_ctx.sendfile_status ? m_ctx.sendfile_status() : std::string();
    const std::string line = "[" + time_string(now) + "] " + status + "\n";
    const StatusFileResult r = append_status_file(file, line);
    if (r.stage == StatusFileResult::kOpenFailed) {
        LOG4CPLUS_WARN(logger(), "failed to open file '" << file << "', errno=" << r.error);
    } else if (r.stage == StatusFileResult::kWriteFailed) {
        LOG4CPLUS_WARN(logger(), "write() returns -1 when try to write "
                                     << line.size()
                                     << " bytes of server status, errno=" << r.error);
    }
}

// Nothing is checked without a positive wait or an activity hook, and a last activity of 0 never
// triggers a restart. With a wait of 2000 the limit is 10000: last activity at 1000 s and now at
// 12000 s gives idle 11000 and a restart.
void DumpP2PStatHandler::check_stathub_handler(int64_t now) {
    if (m_settings.cid_downtimes_empty_waitms <= 0 || !m_ctx.stathub_last_activity)
        return;
    const int64_t last = m_ctx.stathub_last_activity();
    // The wait is in milliseconds and the times in seconds: five waits of 3000 give 15000 s.
    // A generous limit, since a restart while the thread only stalls would run two consumers.
    const int64_t limit = 5 * static_cast<int64_t>(m_settings.cid_downtimes_empty_waitms);
    const int64_t idle = now - last;
    if (last > 0 && idle > limit) {
        LOG4CPLUS_WARN(logger(), "!! StatHub handler is not running now (sleep "
                                     << idle << " seconds), try to restart it now.");
        if (m_ctx.restart_stathub)
            m_ctx.restart_stathub();
    } else {
        LOG4CPLUS_INFO(logger(), "StatHub handler is running now.");
    }
}

// This runs only when unfinished_file is set, hence no empty-name check. The unfinished group's
// counters go into m_unfinished_totals and reset only after a successful write, as dump() does for
// the whole record.
void DumpP2PStatHandler::dump_unfinished_stat(time_t now) {
    const std::string file = m_settings.unfinished_file + date_string(now);
    UploadStatGroup& g = m_ctx.record.m_unfinished;
    const std::string line =
        format("[%s, %ds] - ", time_string(now).c_str(), m_settings.interval_seconds) +
        unfinished_line(g, m_ctx.speed_level.get(), m_ctx.clock.steady_ms()) + "\n";
    const StatusFileResult r = append_status_file(file, line);
    if (r.stage == StatusFileResult::kOpenFailed) {
        LOG4CPLUS_WARN(logger(), "failed to open file '" << file << "', errno=" << r.error);
        return;
    }
    if (r.stage == StatusFileResult::kWriteFailed) {
        LOG4CPLUS_WARN(logger(), "write() returns -1 when try to write "
                                     << line.size() << " bytes, errno=" << r.error);
        return;
    }
    add_interval(m_unfinished_totals, g);
    g.reset_interval();
}

}  // namespace tarn
