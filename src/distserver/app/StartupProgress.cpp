/*
 * Reports start-up progress from its own thread: run() wakes every period, renders the scan record
 * with status_text and sends the text only when it is non-empty and differs from the last one
 * sent. The destructor wakes and joins that thread, so the referenced scanstat must outlive the
 * object.
 */
#include "distserver/app/StartupProgress.h"

#include "platform/SystemdNotifier.h"

namespace tarn {

StartupProgress::StartupProgress(const scanstat& progress, std::chrono::milliseconds period,
                                 std::chrono::microseconds extend)
    : m_progress(progress), m_period(period), m_extend(extend), m_thread([this] { run(); }) {}

StartupProgress::~StartupProgress() {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_done = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

// Example: stat 1, scan_index 0, load_total 0, scan_file "/a/b.mkv" and no blocks give "loading
// film 1 (b.mkv)"; the "N of M films" form needs load_total to reach the film's number.
std::string StartupProgress::status_text(const ScanStatRecord& r) {
    if (r.stat == 0)
        return std::string();
    if (r.scan_index < 0)
        return "loading the catalogue";
    const int32_t number = r.scan_index + 1;
    std::string text = r.stat == 2 ? "hashing " : "loading ";
    text += r.load_total >= number
                ? std::to_string(number) + " of " + std::to_string(r.load_total) + " films"
                : "film " + std::to_string(number);
    const size_t slash = r.scan_file.find_last_of('/');
    text += " (" + (slash == std::string::npos ? r.scan_file : r.scan_file.substr(slash + 1));
    if (r.scan_block_num > 0 && r.scan_block_index >= 0)
        text += ", " + std::to_string(r.scan_block_index) + " of " +
                std::to_string(r.scan_block_num) + " blocks";
    return text + ")";
}

void StartupProgress::run() {
    std::string last;
    std::unique_lock<std::mutex> hold(m_lock);
    // The predicate form returns true only once m_done is set, and a timeout returns false for one
    // more check. The lock is held while sending, so the destructor waits for a send under way.
    while (!m_wake.wait_for(hold, m_period, [this] { return m_done; })) {
        const std::string now = status_text(m_progress.get_scan_stat());
        if (now.empty() || now == last)
            continue;
        last = now;
        SystemdNotifier::progress(now, m_extend);
    }
}

}  // namespace tarn
