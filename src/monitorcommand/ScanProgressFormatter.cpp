/*
 * Turns a scan record into figures and text: progress() gives the share done, files_done() the
 * finished files and duration_text() a short time. progress_line() first updates the time-left
 * estimate through estimate_left_ms(), which keeps the start point of the current scan in the
 * formatter's members. Records should therefore reach one formatter in the order they arrive. The
 * static helpers keep no state.
 */
#include "monitorcommand/ScanProgressFormatter.h"

#include <algorithm>
#include <cstdio>

namespace tarn {

namespace {

constexpr int kBarWidth = 20;

// Keeps the end of a long path (the file name), cut on a character boundary.
std::string shorten_front(const std::string& path, size_t width) {
    // With width 10 and a 30-byte path, start is 23, so the result is "..." plus the last 7 bytes.
    // The loop steps past UTF-8 continuation bytes (10xxxxxx) so that no character is split, which
    // can make the result shorter than width.
    if (width == 0 || path.size() <= width)
        return path;
    // Three or fewer columns leave no room for "..." and text, so only the last width bytes are
    // kept.
    if (width <= 3)
        return path.substr(path.size() - width);
    size_t start = path.size() - (width - 3);
    while (start < path.size() && (static_cast<unsigned char>(path[start]) & 0xC0) == 0x80)
        ++start;
    return "..." + path.substr(start);
}

}  // namespace

double ScanProgressFormatter::progress(const ScanStatRecord& record) {
    // A negative count means the files are still being counted. Zero files means nothing to scan,
    // so it reports as complete.
    if (record.scan_num < 0)
        return -1;
    if (record.scan_num == 0)
        return 1;
    // Example: 8 files, index 2, block 40 of 80 gives (2 + 0.5) / 8 = 0.3125. A negative index
    // counts as 0 and adds no file share.
    const int32_t index = std::clamp(record.scan_index, 0, record.scan_num);
    double file_share = 0;
    if (record.scan_index >= 0 && record.scan_block_num > 0 && record.scan_block_index > 0)
        file_share = std::min(1.0, static_cast<double>(record.scan_block_index) /
                                       static_cast<double>(record.scan_block_num));
    return std::min(1.0, (index + file_share) / static_cast<double>(record.scan_num));
}

int32_t ScanProgressFormatter::files_done(const ScanStatRecord& record) {
    if (record.scan_num <= 0)
        return 0;
    int32_t done = std::clamp(record.scan_index, 0, record.scan_num);
    // The current file counts once its block index reaches the block count: index 2 with block 80
    // of 80 gives 3.
    if (record.scan_index >= 0 && record.scan_block_num > 0 &&
        record.scan_block_index >= record.scan_block_num)
        ++done;
    return std::min(done, record.scan_num);
}

std::string ScanProgressFormatter::duration_text(int64_t seconds) {
    char text[32];
    // Negative seconds show as 0s. From an hour up the seconds are dropped: 3725 gives 1h02m.
    if (seconds < 60)
        std::snprintf(text, sizeof text, "%llds",
                      static_cast<long long>(std::max<int64_t>(0, seconds)));
    else if (seconds < 3600)
        std::snprintf(text, sizeof text, "%lldm%02llds", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%lldh%02lldm", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds % 3600 / 60));
    return text;
}

int64_t ScanProgressFormatter::estimate_left_ms(const ScanStatRecord& record, int64_t now_ms) {
    const double done = progress(record);
    // With the scanner idle or the count unknown, the start is dropped, so the next active record
    // begins a new estimate.
    if (record.stat == 0 || done < 0) {
        m_has_start = false;
        return -1;
    }
    // A different file count or a step back means another scan has begun: start afresh.
    if (!m_has_start || record.scan_num != m_start_num || done < m_start_progress) {
        m_has_start = true;
        m_start_num = record.scan_num;
        m_start_progress = done;
        m_start_ms = now_ms;
        return -1;
    }
    const int64_t elapsed = now_ms - m_start_ms;
    const double gained = done - m_start_progress;
    // Needs at least a second of history and some gain, which rules out a division by zero.
    // Example: 0.1 to 0.3 over 20000 ms leaves 0.7 * 20000 / 0.2 = 70000 ms.
    if (elapsed < 1000 || gained <= 0)
        return -1;
    return static_cast<int64_t>((1.0 - done) * static_cast<double>(elapsed) / gained);
}

std::string ScanProgressFormatter::progress_line(const ScanStatRecord& record, int64_t now_ms,
                                                 size_t file_width) {
    // Called before the idle and counting checks so that the estimator sees every record and can
    // reset its start.
    const int64_t left_ms = estimate_left_ms(record, now_ms);
    if (record.stat == 0)
        return "idle";
    const double done = progress(record);
    if (done < 0)
        return "scan requested, counting files";

    // done never exceeds 1, so filled stays within 0..kBarWidth; 0.3125 fills 6 of the 20 cells.
    const int filled = static_cast<int>(done * kBarWidth);
    std::string line = "[" + std::string(filled, '#') + std::string(kBarWidth - filled, ' ') + "]";
    char figures[96];
    std::snprintf(figures, sizeof figures, " %3d%%  %d of %d files", static_cast<int>(done * 100),
                  files_done(record), record.scan_num);
    line += figures;
    if (record.scan_index >= 0 && !record.scan_file.empty())
        line += "  " + shorten_front(record.scan_file, file_width);
    if (record.scan_block_num >= 0 && record.scan_block_index >= 0) {
        std::snprintf(figures, sizeof figures, "  block %d of %d", record.scan_block_index,
                      record.scan_block_num);
        line += figures;
    }
    if (left_ms >= 0)
        line += "  about " + duration_text((left_ms + 999) / 1000) + " left";
    else
        line += "  time left unknown";
    return line;
}

std::string ScanProgressFormatter::finished_line(int32_t files, int64_t elapsed_ms) {
    std::string line = "[" + std::string(kBarWidth, '#') + "] 100%";
    // A negative files value means the count is unknown, so only the bar and the time appear.
    if (files >= 0)
        line += "  " + std::to_string(files) + " of " + std::to_string(files) + " files";
    return line + "  done in " + duration_text((std::max<int64_t>(0, elapsed_ms) + 999) / 1000);
}

}  // namespace tarn
