#pragma once
#include <string>
#include <vector>

namespace tarn {

// Moves a file over any existing target. Across file systems the data is copied and the source
// unlinked. On failure returns false with errno describing the cause.
bool move_file_replace(const std::string& from, const std::string& to);

// Moves a file to `to` only when nothing has that name: never replaces a file, even one that
// appears meanwhile (EEXIST then). Across file systems as above.
bool move_file_no_replace(const std::string& from, const std::string& to);

// Moves `from` into the directory `dir` (ending in '/') under its own name, or, when that name
// or the name of one of its companions (the name followed by one of `companions`) is taken,
// under the name followed by as many "1"s as settle the clash, as the admin port's collect
// does. Returns the new path, or an empty string with errno set when the file was not moved.
std::string move_file_aside(const std::string& from, const std::string& dir,
                            const std::vector<std::string>& companions);

}  // namespace tarn
