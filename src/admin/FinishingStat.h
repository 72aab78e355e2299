#pragma once
// The finishing statistics: one line per part file that was collected complete, appended to the
// day's file "<prefix><YYYYMMDD>" (distserver.finishing.total.upload.file).
#include <cstdint>
#include <string>

namespace tarn {

// Appends "[<time>] - [<name>,<size>] - [<bytes>] \n"; false (logged) for an empty prefix or a
// file that cannot be opened or written.
bool write_finishing_stat(const std::string& prefix, const std::string& name, uint64_t size,
                          uint64_t p2p50_uploaded);

}  // namespace tarn
