#pragma once
// Progress of the catalogue scan, published by the loaders and read by the local monitor.
#include <cstdint>
#include <string>

#include "common/ScopedLock.h"

namespace tarn {

// The six fields of one moment.
struct ScanStatRecord {
    // 0 idle, 1 scan requested or running, 2 computing a file's identifiers,
    // 3 a file's stored identifiers read or a directory load finished.
    int32_t stat = 0;
    int32_t scan_num = -1;
    int32_t scan_index = -1;
    std::string scan_file;
    int32_t scan_block_num = -1;
    int32_t scan_block_index = -1;
    // Files the running load goes through, -1 unknown; for the service manager's status line,
    // not one of the six fields the monitor protocol sends.
    int32_t load_total = -1;
};

class scanstat {
public:
    // A request for a scan (1) while one is already under way changes nothing; 0 (idle) clears
    // the progress fields.
    void set_scan_stat(int32_t stat);
    void set_scan_stat2(int32_t stat, int32_t scan_num);
    void set_load_total(int32_t total);
    // A new file's block progress is unknown until set_block_num.
    void set_scan_file(int32_t index, const std::string& file);
    void set_block_num(int32_t block_num);
    void next_block();
    ScanStatRecord get_scan_stat() const;

private:
    mutable CriticalSection m_lock;  // guards m_record
    ScanStatRecord m_record;
};

}  // namespace tarn
