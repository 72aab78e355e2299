#pragma once
#include "common/ConfigReader.h"

namespace tarn {

// A settings table opened for change: loads a file, lets values be set, writes the table back.
class ConfigWriter : public ConfigReader {
public:
    // An empty table without a file name.
    ConfigWriter() = default;
    // Loads the file; a failed load is logged and leaves an empty table.
    explicit ConfigWriter(const std::string& file_name);

    // Null means the stored name. The file is replaced atomically (temporary file, rename).
    bool save(const char* file_name = nullptr);
    bool save(const std::string& file_name) { return save(file_name.c_str()); }
};

}  // namespace tarn
