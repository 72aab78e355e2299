#pragma once
#include <string>

namespace tarn {

// Moves a file over any existing target. Across file systems the data is copied and the source
// unlinked. On failure returns false with errno describing the cause.
bool move_file_replace(const std::string& from, const std::string& to);

}  // namespace tarn
