/*
 * Runs one download on a worker thread of its own. start creates the libcurl multi handle, moves
 * the task from created to running and launches run. run calls download, which opens a hidden part
 * file in the target directory, drives one easy handle through the multi handle in transfer, and
 * renames the part file onto the target name only on success. The body and progress callbacks
 * write into the part file and update atomic counters, which fill_info reads together with state,
 * status and timing. stop either marks a task that never started as stopped, or sets
 * m_stop_requested, wakes the multi handle's poll and joins the worker.
 */
#include "fetchlib/FetchTask.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <random>
#include <system_error>
#include <utility>

#include "common/Logging.h"

TARN_CLASS_LOGGER(FetchTask)

namespace tarn {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Declared long because curl_easy_setopt reads CURLOPT_MAXREDIRS as a long through its variable
// arguments.
constexpr long kMaxRedirects = 5;
// Upper bound of one wait for socket activity; a stop request wakes the wait earlier.
constexpr milliseconds kLongestWait{1000};

// write may accept only part of the buffer, so it is called until every byte is out. EINTR
// retries, and any other error returns false with errno left for on_body to report.
bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool starts_with_https(const std::string& url) {
    static const char kScheme[] = "https://";
    if (url.size() < sizeof kScheme - 1)
        return false;
    for (size_t i = 0; i < sizeof kScheme - 1; ++i) {
        if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i])
            return false;
    }
    return true;
}

// The three end states. fill_info uses this test to freeze elapsed time at m_finished instead of
// letting it run on to now.
bool is_final(uint32_t state) {
    return state == FETCHLIB_TASK_STOPPED || state == FETCHLIB_TASK_SUCCEEDED ||
           state == FETCHLIB_TASK_FAILED;
}

// Applies options in order and keeps the first failure.
class EasyOptions {
public:
    explicit EasyOptions(CURL* easy) : m_easy(easy) {}
    // Once one option fails, later calls are skipped, so result() gives the first error and
    // nothing after it is applied.
    template <typename T>
    EasyOptions& set(CURLoption option, T value) {
        if (m_result == CURLE_OK)
            m_result = curl_easy_setopt(m_easy, option, value);
        return *this;
    }
    CURLcode result() const { return m_result; }

private:
    CURL* m_easy;
    CURLcode m_result = CURLE_OK;
};

}  // namespace

FetchTask::FetchTask(uint32_t id, FetchTaskSettings settings)
    : m_id(id), m_settings(std::move(settings)) {}

// Going through stop means a running worker is asked to end and is joined before the members it
// uses are destroyed.
FetchTask::~FetchTask() {
    stop();
}

// A zero thread count is refused before the lock is taken. In this file thread_num is only stored
// and reported by fill_info, while transfer reads stall_seconds.
int32_t FetchTask::set_thread_num(uint32_t thread_num, uint32_t stall_seconds) {
    if (thread_num == 0)
        return FETCHLIB_ERR_ARGUMENT;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_state != FETCHLIB_TASK_CREATED)
        return FETCHLIB_ERR_STATE;
    m_thread_num = thread_num;
    m_stall_seconds = stall_seconds;
    return FETCHLIB_OK;
}

int32_t FetchTask::set_report_strategy(uint32_t strategy) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_state != FETCHLIB_TASK_CREATED)
        return FETCHLIB_ERR_STATE;
    m_report_strategy = strategy;
    return FETCHLIB_OK;
}

// transfer copies this value into m_body_limit when it begins, so the limit is fixed for the run.
int32_t FetchTask::set_size_limit(uint64_t max_bytes) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_state != FETCHLIB_TASK_CREATED)
        return FETCHLIB_ERR_STATE;
    m_size_limit = max_bytes;
    return FETCHLIB_OK;
}

int32_t FetchTask::set_ca_file(const std::string& path) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_state != FETCHLIB_TASK_CREATED)
        return FETCHLIB_ERR_STATE;
    m_ca_file = path;
    return FETCHLIB_OK;
}

// m_control_lock keeps a concurrent stop from joining or cleaning up while the worker and multi
// handle are being created. The state is read under m_lock because the setters and fill_info use
// only that lock.
int32_t FetchTask::start(uint32_t time_limit_seconds) {
    std::lock_guard<std::mutex> control(m_control_lock);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_state != FETCHLIB_TASK_CREATED)
            return FETCHLIB_ERR_STATE;
    }
    // The multi handle is made before the state changes, so a failure here leaves the task in
    // created and start can be called again.
    m_multi = curl_multi_init();
    if (m_multi == nullptr)
        return FETCHLIB_ERR_RESOURCE;
    m_time_limit = std::chrono::seconds(time_limit_seconds);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_state = FETCHLIB_TASK_RUNNING;
        // m_started is set before the thread exists, so the deadline in transfer counts from here:
        // a 60 s limit started at time t ends at t + 60 s.
        m_started = Clock::now();
    }
    try {
        // m_multi and m_time_limit are written before the thread is created, which makes them
        // visible to run without the lock.
        m_worker = std::thread(&FetchTask::run, this);
    } catch (const std::system_error& e) {
        LOG4CPLUS_ERROR(logger(), "task " << m_id << " cannot start a thread: " << e.what());
        std::lock_guard<std::mutex> guard(m_lock);
        // When the thread cannot be created, the task goes back to created and the multi handle is
        // released, so start can be retried.
        m_state = FETCHLIB_TASK_CREATED;
        curl_multi_cleanup(m_multi);
        m_multi = nullptr;
        return FETCHLIB_ERR_RESOURCE;
    }
    LOG4CPLUS_INFO(logger(), "task " << m_id << " started: " << m_settings.url << " to "
                                     << target_path() << ", time limit " << time_limit_seconds
                                     << " s");
    return FETCHLIB_OK;
}

void FetchTask::stop() {
    std::lock_guard<std::mutex> control(m_control_lock);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // A task that never started goes straight to stopped with zero elapsed time, and start
        // refuses it afterwards because it requires created.
        if (m_state == FETCHLIB_TASK_CREATED) {
            m_state = FETCHLIB_TASK_STOPPED;
            m_started = m_finished = Clock::now();
        }
    }
    if (m_worker.joinable()) {
        // The flag is set before the wakeup, so the transfer loop sees it when it returns from
        // curl_multi_poll. A worker that has already finished is just joined.
        m_stop_requested = true;
        curl_multi_wakeup(m_multi);
        m_worker.join();
    }
    // Cleaned up only after the join, because the worker uses the multi handle until run returns.
    if (m_multi != nullptr) {
        curl_multi_cleanup(m_multi);
        m_multi = nullptr;
    }
}

void FetchTask::fill_info(FetchTaskInfo& info) const {
    // Zeroing first leaves unused fields and the file name's terminator at zero.
    std::memset(&info, 0, sizeof info);
    std::lock_guard<std::mutex> guard(m_lock);
    info.state = m_state;
    info.fail_reason = m_fail_reason;
    info.file_size = m_file_size;
    info.downloaded_size = m_downloaded;
    info.http_status = m_http_status;
    info.transfer_error = m_transfer_error;
    if (m_state != FETCHLIB_TASK_CREATED) {
        const auto end = is_final(m_state) ? m_finished : Clock::now();
        const auto elapsed = std::chrono::duration_cast<milliseconds>(end - m_started).count();
        info.elapsed_ms = static_cast<uint32_t>(std::min<int64_t>(elapsed, UINT32_MAX));
        if (elapsed > 0) {
            // Bytes per second from milliseconds: 3,000,000 bytes in 1,500 ms gives 3,000,000 *
            // 1000 / 1500 = 2,000,000. With zero elapsed time the speed stays 0, so there is no
            // division by zero.
            const uint64_t speed = info.downloaded_size * 1000 / static_cast<uint64_t>(elapsed);
            info.speed = static_cast<uint32_t>(std::min<uint64_t>(speed, UINT32_MAX));
        }
    }
    info.task_id = m_id;
    info.thread_num = m_thread_num;
    info.stall_seconds = m_stall_seconds;
    info.report_strategy = m_report_strategy;
    // One byte is kept for the terminator, and file_name_length reports how many bytes were
    // actually copied.
    const size_t length = std::min(m_settings.file_name.size(), sizeof info.file_name - 1);
    std::memcpy(info.file_name, m_settings.file_name.data(), length);
    info.file_name_length = static_cast<uint32_t>(length);
}

void FetchTask::run() {
    // The default, failed with an internal reason, is what finish records if download throws.
    Outcome outcome;
    try {
        outcome = download();
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(logger(), "Thread exception:" << e.what());
    } catch (...) {
        LOG4CPLUS_ERROR(logger(), "Unknown exception in thread");
    }
    // After an exception the file may still be open, and it is closed here before the part file is
    // removed.
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    // Whatever did not end up under the file name is not left behind.
    if (!m_part_path.empty()) {
        ::unlink(m_part_path.c_str());
        m_part_path.clear();
    }
    // Called last, so the final state becomes visible only after the file descriptor and the part
    // file are gone.
    finish(outcome);
}

FetchTask::Outcome FetchTask::download() {
    m_fd = open_part_file();
    if (m_fd < 0) {
        const int error = errno;
        LOG4CPLUS_ERROR(logger(), "task " << m_id << " cannot create a file in "
                                          << m_settings.directory << ": " << std::strerror(error));
        return {FETCHLIB_TASK_FAILED, FETCHLIB_FAIL_FILE};
    }
    Outcome outcome;
    // If curl_easy_init fails, outcome keeps its internal-failure default.
    if (CURL* easy = curl_easy_init()) {
        outcome = transfer(easy);
        curl_easy_cleanup(easy);
    }
    // The file is closed on every path. A close error counts only on success, where it may mean
    // the data did not reach the file.
    const int closed = ::close(m_fd);
    m_fd = -1;
    if (outcome.state != FETCHLIB_TASK_SUCCEEDED)
        return outcome;
    // rename replaces any file already at the target path in one step, which works because the
    // part file lies in the same directory.
    if (closed != 0 || ::rename(m_part_path.c_str(), target_path().c_str()) != 0) {
        const int error = errno;
        LOG4CPLUS_ERROR(logger(), "task " << m_id << " cannot store " << target_path() << ": "
                                          << std::strerror(error));
        return {FETCHLIB_TASK_FAILED, FETCHLIB_FAIL_FILE};
    }
    // Clearing the path keeps run from unlinking the file that now carries the target name.
    m_part_path.clear();
    return outcome;
}

FetchTask::Outcome FetchTask::transfer(CURL* easy) {
    uint32_t stall_seconds;
    std::string ca_file;
    {
        // The options are read once under the lock; the setters refuse changes after start, so
        // these copies hold for the whole transfer.
        std::lock_guard<std::mutex> guard(m_lock);
        stall_seconds = m_stall_seconds;
        m_body_limit = m_size_limit;
        ca_file = m_ca_file;
    }
    // A download that began over TLS must not be handed to a plain connection by a redirect,
    // where anyone on the path could replace the file.
    const bool secure = starts_with_https(m_settings.url);
    // libcurl writes into this buffer during the transfer, and the buffer lives until the handle
    // is removed at the end of this function.
    char error_text[CURL_ERROR_SIZE] = {0};
    EasyOptions options(easy);
    options.set(CURLOPT_URL, m_settings.url.c_str())
        .set(CURLOPT_PROTOCOLS_STR, "http,https")
        .set(CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https")
        .set(CURLOPT_FOLLOWLOCATION, 1L)
        .set(CURLOPT_MAXREDIRS, kMaxRedirects)
        .set(CURLOPT_FAILONERROR, 1L)
        // Threads of a library must not have libcurl touch the process's signal handling.
        .set(CURLOPT_NOSIGNAL, 1L)
        .set(CURLOPT_USERAGENT, "fetchlib/1.0")
        .set(CURLOPT_ERRORBUFFER, error_text)
        .set(CURLOPT_WRITEFUNCTION, &FetchTask::on_body)
        .set(CURLOPT_WRITEDATA, this)
        .set(CURLOPT_NOPROGRESS, 0L)
        .set(CURLOPT_XFERINFOFUNCTION, &FetchTask::on_progress)
        .set(CURLOPT_XFERINFODATA, this);
    if (!m_settings.referer.empty())
        options.set(CURLOPT_REFERER, m_settings.referer.c_str());
    if (!m_settings.cookie.empty())
        options.set(CURLOPT_COOKIE, m_settings.cookie.c_str());
    // With a CA file given, the default CA directory is cleared, so certificates are checked
    // against that file alone.
    if (!ca_file.empty())
        options.set(CURLOPT_CAINFO, ca_file.c_str())
            .set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    // on_body also compares the bytes actually written against m_body_limit, which catches a
    // server that sends more than it announced.
    if (m_body_limit > 0)
        options.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(m_body_limit));
    if (stall_seconds > 0) {
        // A limit of 1 byte/s over stall_seconds makes libcurl end with CURLE_OPERATION_TIMEDOUT
        // when nothing arrives for that long, which maps to FETCHLIB_FAIL_NO_PROGRESS below.
        options.set(CURLOPT_LOW_SPEED_LIMIT, 1L).set(CURLOPT_LOW_SPEED_TIME, long{stall_seconds});
    }
    // A setup failure returns the default outcome, failed with an internal reason.
    if (options.result() != CURLE_OK) {
        LOG4CPLUS_ERROR(logger(), "task " << m_id << " cannot set up the transfer: "
                                          << curl_easy_strerror(options.result()));
        return {};
    }
    if (curl_multi_add_handle(m_multi, easy) != CURLM_OK)
        return {};

    const auto deadline = m_started + m_time_limit;
    Outcome outcome;
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        const CURLMcode step = curl_multi_perform(m_multi, &running);
        if (step != CURLM_OK) {
            LOG4CPLUS_ERROR(
                logger(), "task " << m_id << " transfer broke down: " << curl_multi_strerror(step));
            break;
        }
        // Zero running handles means the one easy handle has finished. The info queue is drained
        // completely to take its result code.
        if (running == 0) {
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(m_multi, &queued)) {
                if (message->msg == CURLMSG_DONE)
                    result = message->data.result;
            }
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            {
                std::lock_guard<std::mutex> guard(m_lock);
                m_http_status = static_cast<uint32_t>(status);
                m_transfer_error = static_cast<uint32_t>(result);
            }
            if (result == CURLE_OK && (status < 200 || status > 299)) {
                // Without an error status libcurl still ends well after a redirect it could
                // not follow; that body is not the file.
                outcome = {FETCHLIB_TASK_FAILED, FETCHLIB_FAIL_HTTP_STATUS};
            } else if (result == CURLE_OK) {
                outcome = {FETCHLIB_TASK_SUCCEEDED, FETCHLIB_FAIL_NONE};
            } else if (result == CURLE_HTTP_RETURNED_ERROR) {
                outcome = {FETCHLIB_TASK_FAILED, FETCHLIB_FAIL_HTTP_STATUS};
            } else if (result == CURLE_OPERATION_TIMEDOUT) {
                outcome = {FETCHLIB_TASK_FAILED, FETCHLIB_FAIL_NO_PROGRESS};
            } else if (result == CURLE_FILESIZE_EXCEEDED ||
                       (result == CURLE_WRITE_ERROR && m_too_large)) {
                // on_body returns 0 both for a size breach and for a write error, and libcurl
                // reports both as CURLE_WRITE_ERROR; m_too_large and m_write_failed tell them
                // apart.
                outcome = {FETCHLIB_TASK_FAILED, FETCHLIB_FAIL_TOO_LARGE};
            } else if (result == CURLE_WRITE_ERROR && m_write_failed) {
                outcome = {FETCHLIB_TASK_FAILED, FETCHLIB_FAIL_FILE};
            } else {
                outcome = {FETCHLIB_TASK_FAILED, FETCHLIB_FAIL_NETWORK};
            }
            if (outcome.state == FETCHLIB_TASK_FAILED) {
                LOG4CPLUS_WARN(
                    logger(),
                    "task " << m_id << " failed: " << m_settings.url << ", http status " << status
                            << ", "
                            << (error_text[0] != '\0' ? error_text : curl_easy_strerror(result)));
            }
            break;
        }
        // Checked after each perform step, so a stop takes effect at most one wait after stop woke
        // the poll.
        if (m_stop_requested) {
            outcome = {FETCHLIB_TASK_STOPPED, FETCHLIB_FAIL_NONE};
            break;
        }
        const auto now = Clock::now();
        // A time limit of 0 puts the deadline at m_started, so the first pass that has not
        // finished fails here.
        if (now >= deadline) {
            LOG4CPLUS_WARN(logger(), "task " << m_id << " failed: " << m_settings.url
                                             << " not done within the time limit of "
                                             << m_time_limit.count() / 1000 << " s");
            outcome = {FETCHLIB_TASK_FAILED, FETCHLIB_FAIL_TIME_LIMIT};
            break;
        }
        // Rounded up so the wait does not end just short of the deadline and spin, then capped.
        // For example, 2,500.3 ms left gives 2,501 ms, cut to 1,000.
        const auto left = std::chrono::ceil<milliseconds>(deadline - now);
        curl_multi_poll(m_multi, nullptr, 0, static_cast<int>(std::min(left, kLongestWait).count()),
                        nullptr);
    }
    // The handle is removed before download calls curl_easy_cleanup on it.
    curl_multi_remove_handle(m_multi, easy);
    return outcome;
}

int FetchTask::open_part_file() {
    // A hidden name of the library's own in the target directory, so that the final rename
    // stays on one file system and a half-written file never carries the target's name.
    std::random_device random;
    // Up to eight random names are tried. O_EXCL makes a taken name fail with EEXIST and the loop
    // tries again; any other error ends the search with errno set for the log in download.
    for (int attempt = 0; attempt < 8; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, ".fetchlib-%ld-%u-%08x.part",
                      static_cast<long>(::getpid()), m_id, static_cast<unsigned>(random()));
        const std::string path = m_settings.directory + name;
        // The 0666 mode is further narrowed by the process umask.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            m_part_path = path;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

void FetchTask::finish(const Outcome& outcome) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_state = outcome.state;
        // A fail reason is kept only for failed tasks; success and stop report 0.
        m_fail_reason = outcome.state == FETCHLIB_TASK_FAILED ? outcome.fail_reason : 0;
        m_finished = Clock::now();
    }
    if (outcome.state == FETCHLIB_TASK_SUCCEEDED) {
        LOG4CPLUS_INFO(logger(), "task " << m_id << " done: " << target_path() << ", "
                                         << m_downloaded << " bytes");
    } else if (outcome.state == FETCHLIB_TASK_STOPPED) {
        LOG4CPLUS_INFO(logger(), "task " << m_id << " stopped");
    }
}

size_t FetchTask::on_body(char* data, size_t size, size_t count, void* self) {
    auto* task = static_cast<FetchTask*>(self);
    const size_t bytes = size * count;
    // A server that announces no size, or a wrong one, is cut off at the first byte too many.
    if (task->m_body_limit > 0 && task->m_downloaded + bytes > task->m_body_limit) {
        LOG4CPLUS_WARN(logger(), "task " << task->m_id << " receives more than its limit of "
                                         << task->m_body_limit << " bytes, ending it");
        task->m_too_large = true;
        // Returning a count other than bytes makes libcurl end the transfer with
        // CURLE_WRITE_ERROR.
        return 0;
    }
    if (!write_all(task->m_fd, data, bytes)) {
        const int error = errno;
        LOG4CPLUS_ERROR(logger(), "task " << task->m_id << " cannot write " << task->m_part_path
                                          << ": " << std::strerror(error));
        task->m_write_failed = true;
        return 0;
    }
    // Counts only bytes that reached the file. The counter is atomic because fill_info reads it
    // from other threads.
    task->m_downloaded += bytes;
    return bytes;
}

int FetchTask::on_progress(void* self, curl_off_t total, curl_off_t, curl_off_t, curl_off_t) {
    // total stays 0 until the size is known, and the last positive value is kept. Returning 0 lets
    // the transfer go on.
    if (total > 0)
        static_cast<FetchTask*>(self)->m_file_size = static_cast<uint64_t>(total);
    return 0;
}

}  // namespace tarn
