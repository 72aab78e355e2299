#pragma once
// The finishing statistics: one line per part file that was collected complete, appended to the
// day's file "<prefix><YYYYMMDD>" (distserver.finishing.total.upload.file).
#include <cstdint>
#include <ctime>
#include <string>

namespace tarn {

// Appends "[<time>] - [<name>,<size>] - [<bytes>] \n", dated and timed by `now` (0: the wall
// clock); false (logged) for an empty prefix or a file that cannot be opened or written. The
// day's file is replaced whole, so a failed write leaves the lines it held before.
bool write_finishing_stat(const std::string& prefix, const std::string& name, uint64_t size,
                          uint64_t p2p50_uploaded, time_t now = 0);

}  // namespace tarn
