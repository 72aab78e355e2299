/*
 * Checks settings text line by line as ConfigReader would read it. It stops at the first line the
 * reader would not take as written and, when asked, collects the lines the format skips.
 * check_file reads the file under the same type and size limit as the reader, then hands the text
 * to check_text. Repeated keys are tracked in a case-insensitive map, so both a byte-equal repeat
 * and a case-different one are seen.
 */
#include "common/ConfigCheck.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "common/RegularFile.h"

namespace tarn {

namespace {

// A whole number as the settings files write one: optional blanks, an optional sign, digits,
// optional blanks, and nothing else.
bool is_whole_number(const std::string& value) {
    // Example: " -42 " passes, because the sign is skipped, two digits follow and only blanks
    // remain; "12abc" fails on the trailing letters.
    size_t i = value.find_first_not_of(" \t");
    if (i == std::string::npos)
        return false;
    if (value[i] == '+' || value[i] == '-')
        ++i;
    const size_t digits = i;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9')
        ++i;
    if (i == digits || value.find_first_not_of(" \t", i) != std::string::npos)
        return false;
    // Beyond 32 bits the reader would take the nearest limit.
    const int32_t n = parse_config_int(value);
    return n != INT32_MAX && n != INT32_MIN;
}

}  // namespace

std::string ConfigProblem::text() const {
    return line > 0 ? file + ":" + std::to_string(line) + ": " + message : file + ": " + message;
}

std::optional<ConfigProblem> ConfigCheck::check_file(const std::string& path,
                                                     std::vector<ConfigProblem>* warnings) const {
    // As the reader takes it: a FIFO, a device or a huge file in its place is refused.
    std::string text;
    const int read = read_regular_file(path, RegularFileLimit::kSettings, text);
    if (read < 0)
        return ConfigProblem{path, 0,
                             "is not a regular file of at most " +
                                 std::to_string(RegularFileLimit::kSettings) + " bytes"};
    if (read == 0)
        return ConfigProblem{path, 0, std::string("cannot be read: ") + std::strerror(errno)};
    return check_text(text, path, warnings);
}

std::optional<ConfigProblem> ConfigCheck::check_text(const std::string& text,
                                                     const std::string& file,
                                                     std::vector<ConfigProblem>* warnings) const {
    // Key -> the first line that set it and how it was written there; the reader looks keys up
    // without regard to case.
    std::map<std::string, std::pair<int, std::string>, NoCase> first_line;
    int number = 0;
    size_t start = 0;
    while (start < text.size()) {
        ++number;
        const size_t nl = text.find('\n', start);
        const size_t end = nl == std::string::npos ? text.size() : nl;
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const auto problem = [&](const std::string& message) {
            return ConfigProblem{file, number, message};
        };
        const auto warn = [&](const std::string& message) {
            if (warnings != nullptr)
                warnings->push_back(problem(message));
        };
        // kLineBuffer is 1024, so a line of 1024 bytes or more is refused; the reader would cut it
        // into pieces of 1023 bytes.
        if (line.size() > ConfigReader::kLineBuffer - 1)
            return problem("the line is longer than " +
                           std::to_string(ConfigReader::kLineBuffer - 1) +
                           " bytes and would be read as several lines");
        if (line.find('\0') != std::string::npos)
            return problem("the line holds a NUL byte");
        if (line.find_first_not_of(" \t") == std::string::npos || line[0] == '#')
            continue;
        std::string key, value;
        if (!parse_config_line(line, key, value)) {
            warn("no '=' in the line; it is ignored");
            continue;
        }
        if (key.empty()) {
            warn("no key before '='; the line is ignored");
            continue;
        }
        // emplace keeps the entry already there, so a later line finds the line number and
        // spelling of the first setting.
        const auto seen = first_line.emplace(key, std::make_pair(number, key));
        if (!seen.second) {
            const auto& [line_number, written] = seen.first->second;
            // The reader drops a repeat only when it matches byte for byte. A key spelled with
            // different case is stored beside the first one, and the reader's binary search may
            // find either.
            if (written != key)
                return problem("'" + key + "' is set again as '" + written + "' on line " +
                               std::to_string(line_number) +
                               "; keys are read without regard to case, and either value may "
                               "count");
            warn("'" + key + "' is set again; line " + std::to_string(line_number) +
                 " sets it and that value counts, this one is ignored");
            continue;
        }
        // Only the first setting of a key is checked as a number, since that is the one the reader
        // keeps.
        if (m_numeric.count(key) != 0 && !is_whole_number(value))
            return problem("'" + key + "' takes a whole number, not '" + value + "'");
    }
    return std::nullopt;
}

}  // namespace tarn
