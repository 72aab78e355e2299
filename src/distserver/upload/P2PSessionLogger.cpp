/*
 * Runs a worker thread that turns ended peer sessions into session-log lines. On the main thread,
 * add() stamps the session's duration, end times and file details, then queues it. The thread in
 * run() pops each entry, builds a record from the session with make_record, formats it with
 * format_line into a shared buffer and deletes the session in consume. The buffer is appended to
 * the file of the current date and part of the day once enough lines, bytes or time have built up.
 * After a stop request the queue is drained and flushed, so every session queued before the stop
 * still gets its line.
 */
#include "distserver/upload/P2PSessionLogger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <memory>

#include "common/AppClock.h"
#include "common/AtomicFile.h"
#include "common/LineField.h"
#include "common/Logging.h"
#include "common/RegularFile.h"
#include "common/SocketIo.h"
#include "common/UniqueFd.h"
#include "distserver/catalogue/SeedFileList.h"
#include "distserver/upload/P2PSession.h"
#include "distserver/upload/P2PSessionError.h"
#include "distserver/upload/UploadSettings.h"

TARN_CLASS_LOGGER(P2PSessionLogger)

namespace tarn {

namespace {

constexpr int kRecentSpeedSlots = 5;

struct tm local_time(time_t when) {
    struct tm t {};
    ::localtime_r(&when, &t);
    return t;
}

}  // namespace

P2PSessionLogger::P2PSessionLogger(const UploadSettings& settings, const SeedFileList& catalogue,
                                   const AppClock& clock)
    : m_catalogue(catalogue),
      m_clock(clock),
      m_ignore_nocid(settings.ignore_nocid_sessions),
      m_layout(settings.session_log_layout),
      m_file_prefix(settings.session_log_file),
      m_queue_wait_ms(settings.session_log_queue_wait_ms),
      m_max_backup(settings.session_log_max_backup),
      m_everyday_num(settings.session_log_everyday_num),
      m_queue(settings.session_log_queue_capacity) {
    // This is the same rule part_of_day applies, enforced once here, so file_name always divides
    // the day evenly. For example, 5 does not divide 24 and falls back to 1, while 4 gives four
    // six-hour files.
    if (m_everyday_num < 1 || m_everyday_num > 24 || 24 % m_everyday_num != 0) {
        LOG4CPLUS_WARN(logger(), "distserver.p2psession.log.everyday.num="
                                     << m_everyday_num
                                     << " does not divide the day, one session-log file per day");
        m_everyday_num = 1;
    }
}

P2PSessionLogger::~P2PSessionLogger() {
    Pending pending;
    while (m_queue.pop(pending, -1)) {
        delete pending.session;
    }
}

bool P2PSessionLogger::add(P2PSession* session) {
    // The duration comes from the steady clock. A clock that has not moved past the creation time
    // gives 0 rather than a wrapped unsigned difference.
    const uint64_t now = m_clock.steady_ms();
    const uint64_t created = session->get_creation_time();
    session->set_duration(now > created ? static_cast<int32_t>(now - created) : 0);
    Pending pending;
    pending.session = session;
    pending.ended = m_clock.wall_now();
    pending.ended_ms = now;
    // A negative index, or a copy_at that returns nothing, leaves cid_hex "?" and file_size 0. The
    // line then shows CID=? and no upload percentage, and m_ignore_nocid can drop it.
    if (session->get_file_index() >= 0) {
        std::unique_ptr<SeedFileInfo> file = m_catalogue.copy_at(session->get_file_index());
        if (file) {
            pending.cid_hex = file->m_cid_hex;
            pending.file_size = file->m_file_size;
        }
    }
    // Only a successful push transfers ownership. On false, Pending is discarded and the session
    // pointer stays with the caller.
    return m_queue.push(pending, -1);
}

int P2PSessionLogger::part_of_day(int hour, int everyday_num) {
    if (everyday_num < 1 || everyday_num > 24 || 24 % everyday_num != 0) {
        everyday_num = 1;
    }
    if (hour < 0 || hour > 23) {
        hour = 0;
    }
    // Each part spans 24/everyday_num hours. With 4 parts, hour 13 gives 13/6 = 2, so part 3. With
    // 1 part every hour gives part 1.
    return hour / (24 / everyday_num) + 1;
}

std::string P2PSessionLogger::file_name(time_t when) const {
    const struct tm t = local_time(when);
    char name[64];
    // The suffix is a dot, the local date as four-digit year, two-digit month and two-digit day,
    // another dot, and the 1-based part of the day.
    std::snprintf(name, sizeof name, ".%04d%02d%02d.%d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                  part_of_day(t.tm_hour, m_everyday_num));
    return m_file_prefix + name;
}

bool P2PSessionLogger::write_file(const std::string& data, time_t when) const {
    if (m_file_prefix.empty()) {
        LOG4CPLUS_WARN(logger(), "session-log file prefix not specified!");
        return false;
    }
    // The name comes from the time of the write, not from the sessions' end times. Lines buffered
    // just before a part boundary can therefore land in the next part's file.
    const std::string name = file_name(when);
    const UniqueFd file = open_append_file(name);
    if (!file) {
        LOG4CPLUS_ERROR(logger(), "failed to open file '" << name << "', errno=" << errno);
        return false;
    }
    // Lines go in whole or not at all: a full disk loses the new lines, never earlier ones.
    if (!append_whole(file.get(), data)) {
        LOG4CPLUS_ERROR(logger(), "write() returns -1 when try to write"
                                      << data.size() << " bytes, errno=" << errno);
        return false;
    }
    return true;
}

std::string P2PSessionLogger::format_line(const P2PSessionLogRecord& r) {
    const struct tm t = local_time(r.end_time);
    char head[48];
    std::snprintf(head, sizeof head, "%04d%02d%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    std::string up = std::to_string(r.bytes_uploaded);
    // The percentage is added only when both values are positive, which also keeps the division
    // safe. For example, 512 of 2048 bytes prints "512(25%)".
    if (r.bytes_uploaded > 0 && r.file_size > 0) {
        up += "(" + std::to_string(r.bytes_uploaded * 100 / r.file_size) + "%)";
    }
    // Bytes per millisecond, integer-divided. For example, 3000000 bytes over 1500 ms gives 2000.
    // A zero duration prints 0 instead of dividing.
    const uint64_t avg_up_speed =
        r.duration_ms > 0 ? r.bytes_uploaded / static_cast<uint64_t>(r.duration_ms) : 0;
    std::string line = std::string(head) + " - ip=" + ip_to_string(r.remote_addr);
    line += ", pid=" + escape_line_field(r.peer_id);
    line += ", ver=" + std::to_string(r.protocol_version);
    line += ", t_ver=" + std::to_string(r.client_version);
    line += ", NAT=" + std::to_string(r.is_nated);
    line += ", CID=" + r.cid_hex;
    line += ", time=" + std::to_string(r.duration_ms);
    line += ", up=" + up;
    line += ", up_speed=" + std::to_string(r.recent_up_speed) + "-" + std::to_string(avg_up_speed);
    line += ", down_speed=" + std::to_string(r.last_down_speed) + "-" +
            std::to_string(r.avg_down_speed);
    line += ", down_ratio=" + std::to_string(r.down_ratio) + "%";
    line += ", exit=" + std::to_string(r.error_code);
    // No part of this server sets -2 any more; the line format still names it.
    if (r.error_code == -2 || r.error_code == P2PSessionError::kSocket) {
        line += ", errno=" + std::to_string(r.socket_errno);
    }
    line += "\n";
    return line;
}

P2PSessionLogRecord P2PSessionLogger::make_record(const Pending& pending) {
    const P2PSession& s = *pending.session;
    P2PSessionLogRecord r;
    r.end_time = pending.ended;
    r.remote_addr = s.get_remote_addr();
    r.peer_id = s.get_peer_id();
    r.protocol_version = s.get_protocol_version();
    r.client_version = s.get_client_version();
    r.is_nated = s.get_nated();
    r.cid_hex = pending.cid_hex;
    r.file_size = pending.file_size;
    r.duration_ms = s.get_duration();
    r.bytes_uploaded = s.get_bytes_uploaded();
    // The speed is measured at the steady time the session ended, not at formatting time. Time
    // spent waiting in the queue therefore does not drain the five-second window to zero.
    r.recent_up_speed = s.get_upload_speed(kRecentSpeedSlots, pending.ended_ms);
    r.last_down_speed = s.get_last_down_speed();
    r.avg_down_speed = s.get_avg_down_speed();
    r.down_ratio = s.get_down_ratio();
    r.error_code = s.get_error_code();
    r.socket_errno = s.get_socket_errno();
    return r;
}

void P2PSessionLogger::consume(const Pending& pending, std::string& buffer, int& lines) const {
    // Ownership is taken before any check, so a session skipped for having no CID is still
    // deleted.
    std::unique_ptr<P2PSession> owned(pending.session);
    const P2PSessionLogRecord record = make_record(pending);
    // Skipped sessions add nothing to the buffer and do not count toward the flush thresholds.
    if (m_ignore_nocid && record.cid_hex == "?") {
        return;
    }
    buffer += format_line(record);
    ++lines;
}

void P2PSessionLogger::run() {
    LOG4CPLUS_INFO(logger(), "p2psession logger started.");
    std::string buffer;
    buffer.reserve(kBufferSize);
    int lines = 0;
    uint64_t last_write = m_clock.steady_ms();
    // The result of write_file is ignored. The buffer is cleared and the timer reset even when the
    // write failed, so lines that could not be written are dropped rather than retried.
    auto flush = [&] {
        write_file(buffer, m_clock.wall_now());
        buffer.clear();
        lines = 0;
        last_write = m_clock.steady_ms();
    };
    for (;;) {
        Pending pending;
        // A pop that returns no entry, for example after waiting m_queue_wait_ms, still reaches
        // the flush check below. That lets the time rule flush a lone line.
        if (m_queue.pop(pending, m_queue_wait_ms)) {
            consume(pending, buffer, lines);
        }
        if (stop_requested()) {
            break;
        }
        // Flush at 16 lines or 7937 bytes, or when at least one line has waited 3000 ms since the
        // last write.
        if (lines >= kFlushLines || buffer.size() >= kFlushBytes ||
            (lines >= 1 && m_clock.steady_ms() - last_write >= kFlushIntervalMs)) {
            flush();
        }
    }
    // Every session handed over before the stop still gets its line.
    Pending pending;
    // The drain loop runs until pop reports no entry, and everything left is written in one final
    // flush.
    while (m_queue.pop(pending, -1)) {
        consume(pending, buffer, lines);
    }
    if (lines > 0) {
        flush();
    }
    LOG4CPLUS_WARN(logger(), "p2psession logger stopped.");
}

}  // namespace tarn
