/*
 * Appends one finishing-statistics line to a per-day file whose name is the prefix plus today's
 * date string, and opens and closes the file on each call.
 */
#include "admin/FinishingStat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/Logging.h"
#include "common/UniqueFd.h"
#include "common/Utility.h"

TARN_CLASS_LOGGER(FinishingStat)

namespace tarn {

bool write_finishing_stat(const std::string& prefix, const std::string& name, uint64_t size,
                          uint64_t p2p50_uploaded) {
    if (prefix.empty()) {
        LOG4CPLUS_WARN(logger(), "finishing stat filename is empty!");
        return false;
    }
    const std::string file = prefix + date_string();
    // O_APPEND puts every write at the end of the file, the file is created with mode 0644 for the
    // first line of a day, and UniqueFd closes it on every return.
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd) {
        LOG4CPLUS_WARN(logger(), "failed to open file '" << file << "', errno=" << errno);
        return false;
    }
    const std::string line = "[" + time_string() + "] - [" + name + "," + std::to_string(size) +
                             "] - [" + std::to_string(p2p50_uploaded) + "] \n";
    // One write, so that lines of concurrent writers never interleave.
    const ssize_t n = ::write(fd.get(), line.data(), line.size());
    // A short write counts as failure.
    if (n != static_cast<ssize_t>(line.size())) {
        LOG4CPLUS_WARN(logger(), "write() returns " << n << " when try to write " << line.size()
                                                    << " bytes, errno=" << errno);
        return false;
    }
    return true;
}

}  // namespace tarn
