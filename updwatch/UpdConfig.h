#pragma once
// The update monitor's settings: one key=value table with the parsing rules of
// ConfigReader, but lines of at most 255 characters (a longer line is taken as several lines)
// and a file name of at most 255 bytes.
//
// Loaded once when the service starts and only read afterwards, so it carries no lock.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/ConfigReader.h"

namespace tarn {

class UpdConfig {
public:
    static constexpr size_t kMaxFileName = 255;
    static constexpr size_t kLineBuffer = 256;

    UpdConfig() = default;

    // A non-null name replaces the stored one first. A file that cannot be opened gives false
    // without a log line and leaves the table as it was.
    bool load(const char* file_name);
    bool load(const std::string& file_name) { return load(file_name.c_str()); }

    int32_t get_int(const char* key, int32_t def) const { return m_table.get_int(key, def); }
    std::string get_string(const char* key, const char* def) const {
        return m_table.get_string(key, def);
    }

    const std::string& file_name() const { return m_file_name; }

private:
    std::string m_file_name;
    ConfigReader m_table;
};

}  // namespace tarn
