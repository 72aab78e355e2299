#pragma once
// Turns scan progress records into what an operator reads: a one-line progress text for a live
// display, and JSON for scripts.
#include <cstdint>
#include <string>

#include "common/scanstat.h"

namespace tarn {

class ScanProgressFormatter {
public:
    // Share of the scan done, 0 to 1: whole files before the current one plus the hashed share
    // of the current file; negative while the number of files is not known.
    static double progress(const ScanStatRecord& record);
    // Files finished: those before the current one, and the current one once all its blocks are
    // hashed.
    static int32_t files_done(const ScanStatRecord& record);

    // One line without a line end, e.g.
    //   [######              ]  31%  2 of 8 files  /films/a.rmvb  block 40 of 80  about 1m30s left
    // `now_ms` is any steady millisecond clock; the time left is estimated from the progress
    // made since the first record of this scan seen by this formatter. A `file_width` above 0
    // shortens a longer file path from the front so that the line keeps its length.
    std::string progress_line(const ScanStatRecord& record, int64_t now_ms, size_t file_width = 0);

    // The last line of a followed scan: a full bar, the files of the pass (when known, i.e. not
    // negative) and how long it took, e.g.
    //   [####################] 100%  8 of 8 files  done in 1m05s
    static std::string finished_line(int32_t files, int64_t elapsed_ms);

    // "3s", "2m05s", "1h02m".
    static std::string duration_text(int64_t seconds);

private:
    // Remaining milliseconds, or -1 while no estimate can be made.
    int64_t estimate_left_ms(const ScanStatRecord& record, int64_t now_ms);

    // Where the estimate starts: the first record of the current scan with a known progress.
    bool m_has_start = false;
    int32_t m_start_num = -1;
    double m_start_progress = 0;
    int64_t m_start_ms = 0;
};

}  // namespace tarn
