/*
 * Keeps a table of registered content ids, keyed by file size and id and stamped with the steady
 * time in milliseconds of their last registration or query. Callers on any thread only queue
 * commands through push, which never waits; the worker loop in run() pops them and dispatches by
 * type. A registration queues its own first query; a query measures seconds since the stamp,
 * appends a line to the day's stat file and hands a file-stat command to the StatCmdSender. m_lock
 * guards the table and the re-resolve time, which is_registered and registered_count read from
 * other threads.
 */
#include "distserver/hub/CIDDownTimesHandler.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "common/AppClock.h"
#include "common/AtomicFile.h"
#include "common/ConfigReader.h"
#include "common/Logging.h"
#include "common/RegularFile.h"
#include "common/SocketIo.h"
#include "common/Text.h"
#include "common/UniqueFd.h"
#include "distserver/hub/HubSharedSettings.h"
#include "distserver/hub/MovieUnionClient.h"
#include "distserver/hub/StatCmdSender.h"
#include "statcommand/StatCmdFileStat.h"

TARN_CLASS_LOGGER(CIDDownTimesHandler)

namespace tarn {

namespace {

// True when all kIdSize bytes are zero; the three id entry points refuse such an id along with a
// null pointer or a zero file size.
bool is_zero_cid(const uint8_t* cid) {
    for (size_t i = 0; i < kIdSize; ++i) {
        if (cid[i] != 0)
            return false;
    }
    return true;
}

// Today's local date (file names) and time of day (lines).
std::string local_stamp(time_t now, const char* format) {
    struct tm tm_now {};
    localtime_r(&now, &tm_now);
    char text[64];
    // Only the first character of format is read: "date" gives eight digits of year, month and day
    // for file names, any other string six digits of hour, minute and second.
    if (format[0] == 'd') {
        std::snprintf(text, sizeof text, "%04d%02d%02d", tm_now.tm_year + 1900, tm_now.tm_mon + 1,
                      tm_now.tm_mday);
    } else {
        std::snprintf(text, sizeof text, "%02d%02d%02d", tm_now.tm_hour, tm_now.tm_min,
                      tm_now.tm_sec);
    }
    return text;
}

}  // namespace

// Defaults when keys are absent: stat disabled, queue capacity 8192, query interval 300 s, no stat
// file. stat_enabled and peerrc_count_enabled are true only for the exact value 1, the latter
// defaulting to 1 when the shared setting is unset.
CIDDownTimesSettings CIDDownTimesSettings::from_config(const ConfigReader& config,
                                                       const HubSharedSettings& shared) {
    CIDDownTimesSettings s;
    s.stat_enabled = config.get_int("distserver.cid.downtimes.stat.enabled", 0) == 1;
    s.peerrc_count_enabled = shared.peerrc_count_enabled.value_or(1) == 1;
    s.queue_capacity = config.get_int("distserver.cid.downtimes.action.queue.capacity", 8192);
    s.queue_wait_ms = shared.stathub_queue_wait_ms;
    s.stat_file = config.get_string("distserver.cid.downtimes.stat.file", "");
    s.query_interval_seconds =
        config.get_int("distserver.cid.downtimes.query.interval.seconds", 300);
    s.record_file_stat_policy = static_cast<uint16_t>(shared.record_file_stat_policy);
    s.server_id_key = shared.server_id_key;
    // Only the name: this handler sends nothing to the statistics hub.
    s.stat_hub.host = shared.stat_hub.host;
    s.stat_hub.resolve();
    return s;
}

// m_queue and m_stat_hub read m_settings after it was moved in, which relies on m_settings being
// declared before both members.
CIDDownTimesHandler::CIDDownTimesHandler(CIDDownTimesSettings settings, HubContext context,
                                         StatCmdSender& sender, const MovieUnionClient& registry)
    : m_settings(std::move(settings)),
      m_context(std::move(context)),
      m_sender(sender),
      m_registry(registry),
      m_queue(m_settings.queue_capacity),
      m_stat_hub(m_settings.stat_hub) {}

bool CIDDownTimesHandler::push(const CIDDownTimesCmd& action, const char* failure) {
    // Producers include the main thread: a full queue refuses at once.
    if (!m_queue.push(action, -1)) {
        LOG4CPLUS_WARN(logger(), failure);
        return false;
    }
    return true;
}

// Validates and queues only; the table changes later on the worker thread, so is_registered can
// still be false just after this returns true.
bool CIDDownTimesHandler::register_cid_downtimes(const uint8_t* cid, uint64_t file_size) {
    if (cid == nullptr || is_zero_cid(cid) || file_size == 0) {
        LOG4CPLUS_WARN(logger(), "invalid parameters in register_cid_downtimes() function!");
        return false;
    }
    CIDDownTimesCmd action;
    action.type = kRegister;
    std::memcpy(action.cid.data(), cid, kIdSize);
    action.file_size = file_size;
    return push(action, "push register_cid_downtimes cmd to queue failed.");
}

bool CIDDownTimesHandler::unregister_cid_downtimes(const uint8_t* cid, uint64_t file_size) {
    if (cid == nullptr || is_zero_cid(cid) || file_size == 0) {
        LOG4CPLUS_WARN(logger(), "invalid parameters in unregister_cid_downtimes() function!");
        return false;
    }
    CIDDownTimesCmd action;
    action.type = kUnregister;
    std::memcpy(action.cid.data(), cid, kIdSize);
    action.file_size = file_size;
    return push(action, "push unregister_cid_downtimes cmd to queue failed.");
}

// The counters travel with the command into the file-stat command; file_size together with the id
// forms the table key.
bool CIDDownTimesHandler::query_cid_downtimes(const uint8_t* cid, uint64_t file_size,
                                              const FileCounters& counters) {
    if (cid == nullptr || is_zero_cid(cid) || file_size == 0) {
        LOG4CPLUS_WARN(logger(), "invalid parameters in query_cid_downtimes() function!");
        return false;
    }
    CIDDownTimesCmd action;
    action.type = kQuery;
    std::memcpy(action.cid.data(), cid, kIdSize);
    action.file_size = file_size;
    action.counters = counters;
    return push(action, "push query_cid_downtimes cmd to queue failed.");
}

bool CIDDownTimesHandler::cancel_movie(int32_t movie_id) {
    CIDDownTimesCmd action;
    action.type = kCancelMovie;
    action.movie_id = movie_id;
    return push(action, "push cancel movie cmd to queue failed.");
}

// Reads the table under m_lock, the lock the worker holds while changing it.
bool CIDDownTimesHandler::is_registered(const uint8_t* cid, uint64_t file_size) const {
    Key key(file_size, ContentId{});
    std::memcpy(key.second.data(), cid, kIdSize);
    std::lock_guard<std::mutex> guard(m_lock);
    return m_registered.count(key) != 0;
}

size_t CIDDownTimesHandler::registered_count() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_registered.size();
}

void CIDDownTimesHandler::handle(const CIDDownTimesCmd& action) {
    switch (action.type) {
        case kRegister:
            handle_register(action);
            break;
        case kUnregister:
            handle_unregister(action);
            break;
        case kQuery:
            handle_query(action);
            break;
        case kCancelMovie:
            handle_cancel_movie(action);
            break;
        default:
            LOG4CPLUS_WARN(logger(), "unknown action type: " << action.type);
            break;
    }
}

void CIDDownTimesHandler::handle_register(const CIDDownTimesCmd& action) {
    const std::string hex = hex_encode(action.cid.data(), kIdSize);
    LOG4CPLUS_INFO(
        logger(), "begin to handle register cmd: CID=" << hex << ", filesize=" << action.file_size);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // emplace leaves an existing entry untouched, so a repeated registration neither resets
        // the stamp nor queues a query; a new entry's first query then reports about 0 s.
        const bool inserted =
            m_registered.emplace(Key(action.file_size, action.cid), m_context.clock.steady_ms())
                .second;
        if (!inserted) {
            LOG4CPLUS_INFO(logger(),
                           "CID(" << hex << ") already in the list, no need to register.");
            return;
        }
    }
    LOG4CPLUS_INFO(logger(), "successfully register CID(" << hex << ") to cid-downtimes list.");
    // The worker pushes into its own queue without waiting, so a full queue drops this query
    // instead of blocking the only thread that empties it.
    CIDDownTimesCmd query;
    query.type = kQuery;
    query.cid = action.cid;
    query.file_size = action.file_size;
    push(query, "push query_cid_downtimes cmd to queue failed.");
}

void CIDDownTimesHandler::handle_unregister(const CIDDownTimesCmd& action) {
    const std::string hex = hex_encode(action.cid.data(), kIdSize);
    LOG4CPLUS_INFO(logger(), "begin to handle unregister cmd: CID=" << hex << ", filesize="
                                                                    << action.file_size);
    std::lock_guard<std::mutex> guard(m_lock);
    // Removing an unknown key changes nothing; only the log line differs.
    if (m_registered.erase(Key(action.file_size, action.cid)) != 0) {
        LOG4CPLUS_INFO(logger(),
                       "CID(" << hex << ") already in the cid-list before unreigster it.");
    } else {
        LOG4CPLUS_INFO(logger(),
                       "CID(" << hex << ") not in the cid-list when try to unregister it.");
    }
}

void CIDDownTimesHandler::handle_query(const CIDDownTimesCmd& action) {
    const std::string hex = hex_encode(action.cid.data(), kIdSize);
    LOG4CPLUS_INFO(logger(),
                   "begin to handle query cmd: CID=" << hex << ", filesize=" << action.file_size);
    // Read before locking; the stamp is moved to this value so the next query measures from this
    // one.
    const uint64_t now_ms = m_context.clock.steady_ms();
    int32_t elapsed = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto it = m_registered.find(Key(action.file_size, action.cid));
        if (it == m_registered.end()) {
            LOG4CPLUS_INFO(logger(),
                           "CID(" << hex << ") not in the cid-list when query CID down-times.");
            return;
        }
        LOG4CPLUS_INFO(logger(),
                       "CID(" << hex << ") already in the cid-list before query down-times.");
        // Whole seconds since the previous stamp, truncated, and 0 when the clock did not advance.
        // Example: stamp 10000 ms, now 312500 ms gives 302 s.
        elapsed = now_ms > it->second ? static_cast<int32_t>((now_ms - it->second) / 1000) : 0;
        it->second = now_ms;
    }
    // Runs after the lock is released, so file I/O never holds up is_registered or
    // registered_count.
    write_stat_line(action, elapsed);

    auto stat =
        std::make_unique<StatCmdFileStat>(static_cast<uint32_t>(m_context.clock.wall_now()));
    stat->m_server_ip = ip_to_string(m_context.first_external_ip());
    stat->m_peerid = m_context.peer_id;
    stat->m_stat_time = static_cast<uint32_t>(m_context.clock.wall_now());
    // The configured query interval, not the measured elapsed time written to the file.
    stat->m_time_span = static_cast<uint32_t>(m_settings.query_interval_seconds);
    stat->m_cid = action.cid;
    stat->m_filesize = action.file_size;
    stat->m_uploaded_bytes = action.counters.uploaded_bytes;
    stat->m_down_file_num = 0;
    stat->m_max_speed_kb = action.counters.max_speed_kb;
    stat->m_min_speed_kb = action.counters.min_speed_kb;
    stat->m_total_speed_kb = action.counters.total_speed_kb;
    stat->m_speed_session_num = action.counters.speed_session_num;
    stat->m_is_get_downloadtimes = m_settings.record_file_stat_policy;
    // A command the sender refuses is released by it.
    if (m_sender.add_command(std::move(stat))) {
        LOG4CPLUS_INFO(logger(), "successfully add file-stat command to sender queue.");
    } else {
        LOG4CPLUS_WARN(logger(), "failed to add file-stat command to sender queue.");
    }
}

// Three bracketed parts on one line. Example: time "142530", 302 s, size 1048576, 4096 uploaded
// gives "[142530, 302s][<hex>, 1048576][4096, 0]" and a newline, <hex> being the id's hex text.
std::string CIDDownTimesHandler::format_stat_line(const std::string& time_of_day,
                                                  int32_t elapsed_seconds, const ContentId& cid,
                                                  uint64_t file_size, uint64_t uploaded_bytes) {
    char part[128];
    std::string line;
    std::snprintf(part, sizeof part, "[%s, %ds]", time_of_day.c_str(), elapsed_seconds);
    line += part;
    std::snprintf(part, sizeof part, "[%s, %llu]", hex_encode(cid.data(), kIdSize).c_str(),
                  static_cast<unsigned long long>(file_size));
    line += part;
    std::snprintf(part, sizeof part, "[%llu, %d]", static_cast<unsigned long long>(uploaded_bytes),
                  0);
    line += part;
    line += '\n';
    return line;
}

void CIDDownTimesHandler::write_stat_line(const CIDDownTimesCmd& action,
                                          int32_t elapsed_seconds) const {
    // An empty stat_file turns the file off; the file-stat command is still sent.
    if (m_settings.stat_file.empty()) {
        LOG4CPLUS_DEBUG(logger(),
                        "CID down-times stat filepath is empty, please update configuration.");
        return;
    }
    LOG4CPLUS_DEBUG(logger(), "begin to dump down-times stat on CID=" << hex_encode(
                                  action.cid.data(), kIdSize));
    // Wall clock, not the application clock: the file of the day is named after the local date.
    const time_t now = std::time(nullptr);
    // stat_file with the local date appended, so lines go to a new file each local day; date and
    // time come from the same now, so a line never lands in another day's file.
    const std::string name = m_settings.stat_file + local_stamp(now, "date");
    const UniqueFd fd = open_append_file(name);
    if (!fd) {
        report_refused_write(name, errno);
        LOG4CPLUS_WARN(logger(), "failed to open file '" << name << "', errno=" << errno);
        return;
    }
    const std::string line = format_stat_line(local_stamp(now, "time"), elapsed_seconds, action.cid,
                                              action.file_size, action.counters.uploaded_bytes);
    // Whole or not at all: a full disk must not leave half a line for the next one to run into.
    if (!append_whole(fd.get(), line)) {
        LOG4CPLUS_WARN(logger(), "write() returns -1 when try to write "
                                     << line.size() << " bytes, errno=" << errno);
    }
}

void CIDDownTimesHandler::handle_cancel_movie(const CIDDownTimesCmd& action) {
    // Without a server key the cancel is dropped, not retried.
    if (m_settings.server_id_key.empty()) {
        LOG4CPLUS_WARN(logger(), "because  server_id_key is null so can not drop_mid_of_movie!");
        return;
    }
    const int ret = m_registry.drop_mid_of_movie(m_settings.server_id_key, action.movie_id);
    LOG4CPLUS_DEBUG(logger(), "drop_mid_of_movie ret:" << ret);
    // A negative result is a failure: after waiting queue_wait_ms (0 when not positive) the same
    // command goes to the back of the queue, so other commands are handled between retries, which
    // go on until the registry accepts, a stop comes during the wait, or the queue is full.
    if (ret >= 0)
        return;
    // A registry that refuses at once would otherwise be asked again without pause.
    if (wait_stop(
            static_cast<uint32_t>(m_settings.queue_wait_ms > 0 ? m_settings.queue_wait_ms : 0)))
        return;
    push(action, "push cancel movie cmd to queue failed.");
}

void CIDDownTimesHandler::run() {
    // With the handler off the thread returns at once and queued commands are never handled.
    if (!m_settings.runs()) {
        LOG4CPLUS_INFO(logger(), "stat-hub processing disabled, so stat-hub handler will not run!");
        return;
    }
    LOG4CPLUS_INFO(logger(), "stat-hub handler thread started now.");
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Set only while still 0, so an earlier value is kept; it starts the re-resolve interval.
        if (m_last_resolve == 0)
            m_last_resolve = m_context.clock.steady_seconds();
    }
    // Actions still queued at a stop are dropped: nothing here is worth holding the shutdown.
    while (!stop_requested()) {
        CIDDownTimesCmd action;
        // Stamped in steady seconds at the start of each iteration, before the wait.
        m_last_active = m_context.clock.steady_seconds();
        // pop waits up to queue_wait_ms; on an empty result the stop flag is checked without
        // waiting, so a stop is seen within about one wait.
        if (m_queue.pop(action, m_settings.queue_wait_ms)) {
            handle(action);
        } else if (wait_stop(0)) {
            break;
        }
        const int64_t now = m_context.clock.steady_seconds();
        std::lock_guard<std::mutex> guard(m_lock);
        // The stat-hub name is resolved again once more than kResolveIntervalSeconds have passed,
        // checked after each command or empty wait; m_lock is held because m_last_resolve is
        // shared.
        if (now - m_last_resolve > kResolveIntervalSeconds) {
            m_stat_hub.resolve();
            m_last_resolve = now;
        }
    }
    LOG4CPLUS_INFO(logger(), "stat-hub handler thread stopped.");
}

}  // namespace tarn
