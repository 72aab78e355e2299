#pragma once
// Names and peer ids as fields of the server's line-based files.
#include <string>

namespace tarn {

// A name or peer id as a field of a line-based file (seedfiles.dat, last_loaded_seedfiles, the
// session log): control bytes become "\xHH", and so does the '|' of a "{|}" inside it, so that
// one record stays one line of the fields it had. A backslash is written "\x5c" only where the
// text after it would read as one of these escapes. A name without control bytes, "{|}" or
// such a backslash keeps its exact bytes, so files written before escaping read the same.
std::string escape_line_field(const std::string& s);
// Reads the escapes above back; any other backslash is taken as it stands.
std::string unescape_line_field(const std::string& s);

}  // namespace tarn
