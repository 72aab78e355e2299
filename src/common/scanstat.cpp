/*
 * Keeps one ScanStatRecord behind a lock. Loaders move it forward through the stat, file and block
 * setters, and get_scan_stat hands readers a copy. Every method holds m_lock for its whole body,
 * so a reader never sees a half-made update.
 */
#include "common/scanstat.h"

#include "common/Logging.h"

TARN_CLASS_LOGGER(scanstat)

namespace tarn {

void scanstat::set_scan_stat(int32_t stat) {
    ScopedLock hold(m_lock);
    LOG4CPLUS_DEBUG(logger(), "set_scan_stat:stat:" << stat << ", current:" << m_record.stat);
    // A repeated 1 while any non-zero state holds is ignored.
    if (stat == 1 && m_record.stat != 0)
        return;
    if (stat == 0) {
        // The reset restores every default, load_total -1 included.
        m_record = ScanStatRecord();
    } else {
        m_record.stat = stat;
    }
}

void scanstat::set_scan_stat2(int32_t stat, int32_t scan_num) {
    ScopedLock hold(m_lock);
    LOG4CPLUS_DEBUG(logger(), "set_scan_stat2:stat:" << stat << ", scan_num:" << scan_num);
    m_record.stat = stat;
    m_record.scan_num = scan_num;
}

void scanstat::set_load_total(int32_t total) {
    ScopedLock hold(m_lock);
    m_record.load_total = total;
}

void scanstat::set_scan_file(int32_t index, const std::string& file) {
    ScopedLock hold(m_lock);
    m_record.scan_index = index;
    m_record.scan_file = file;
    // A new file starts with no block count, so the earlier file's count is not carried over.
    m_record.scan_block_num = -1;
    m_record.scan_block_index = -1;
}

void scanstat::set_block_num(int32_t block_num) {
    ScopedLock hold(m_lock);
    m_record.scan_block_num = block_num;
    // Block progress restarts at 0 for each file.
    m_record.scan_block_index = 0;
}

void scanstat::next_block() {
    ScopedLock hold(m_lock);
    ++m_record.scan_block_index;
}

ScanStatRecord scanstat::get_scan_stat() const {
    ScopedLock hold(m_lock);
    LOG4CPLUS_DEBUG(logger(), "get_scan_stat:stat:" << m_record.stat
                                                    << ", scan_num:" << m_record.scan_num
                                                    << ", scan_index:" << m_record.scan_index
                                                    << ", scan_file:" << m_record.scan_file);
    // Returning a copy gives the caller one consistent moment after the lock is released.
    return m_record;
}

}  // namespace tarn
