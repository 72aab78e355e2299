/*
 * Builds one finishing-statistics line from the part file's name, its size and the bytes uploaded,
 * and appends it through the status-file writer to the day's file, named by the prefix and the
 * date of `now`.
 */
#include "distserver/app/FinishingStat.h"

#include "common/LineField.h"
#include "common/LocalTime.h"
#include "common/Logging.h"
#include "distserver/app/StatusFile.h"

TARN_CLASS_LOGGER(FinishingStat)

namespace tarn {

bool write_finishing_stat(const std::string& prefix, const std::string& name, uint64_t size,
                          uint64_t p2p50_uploaded, time_t now) {
    // An empty prefix would leave a file named by the date alone, so the line is refused.
    if (prefix.empty()) {
        LOG4CPLUS_WARN(logger(), "finishing stat filename is empty!");
        return false;
    }
    const std::string file = prefix + date_string(now);
    // Only the name is escaped. The size and byte counts print as decimal digits, which cannot
    // break the bracketed, comma-separated layout.
    const std::string line = "[" + time_string(now) + "] - [" + escape_line_field(name) + "," +
                             std::to_string(size) + "] - [" + std::to_string(p2p50_uploaded) +
                             "] \n";
    const StatusFileResult r = append_status_file(file, line);
    // Only these two failure stages are checked; any other stage counts as written.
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

}  // namespace tarn
