#pragma once
// The check of a settings file before it is used: the reader takes every file (a line it cannot
// parse is skipped, a number with trailing text gives its leading digits, a repeated key keeps
// its first value), so a typing error changes a setting silently. The check names the first line
// that the reader would not take as written, with the file and the line number. Lines the format
// itself skips (no '=', no key, a key set again byte for byte) are warnings: the server runs
// with the file as it reads it, so they are reported without refusing the file.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/ConfigReader.h"

namespace tarn {

struct ConfigProblem {
    std::string file;
    int line = 0;  // 1-based; 0 for the file as a whole
    std::string message;

    // "file:line: message", or "file: message" for the file as a whole.
    std::string text() const;
};

class ConfigCheck {
public:
    struct NoCase {
        bool operator()(const std::string& a, const std::string& b) const {
            return compare_nocase(a, b) < 0;
        }
    };
    using KeySet = std::set<std::string, NoCase>;

    // `numeric_keys`: the keys whose values are read as whole numbers.
    explicit ConfigCheck(KeySet numeric_keys = KeySet()) : m_numeric(std::move(numeric_keys)) {}

    // The first problem of the file, or none; a file that cannot be read is one. Each line the
    // reader skips as the format allows, up to that problem, is added to `warnings` when given.
    std::optional<ConfigProblem> check_file(const std::string& path,
                                            std::vector<ConfigProblem>* warnings = nullptr) const;
    std::optional<ConfigProblem> check_text(const std::string& text, const std::string& file,
                                            std::vector<ConfigProblem>* warnings = nullptr) const;

private:
    KeySet m_numeric;
};

}  // namespace tarn
