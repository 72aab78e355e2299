/*
 * Saves a settings table: writes a header comment and one key=value line per entry in table order,
 * and replaces the target file atomically.
 */
#include "common/ConfigWriter.h"

#include "common/AtomicFile.h"
#include "common/Logging.h"

TARN_CLASS_LOGGER(ConfigWriter)

namespace tarn {

ConfigWriter::ConfigWriter(const std::string& file_name) : ConfigReader(file_name) {
    if (!load()) LOG4CPLUS_WARN(logger(), "failed to load configuration file '" << file_name << "'!");
}

bool ConfigWriter::save(const char* file_name) {
    std::string name = file_name != nullptr ? std::string(file_name) : m_file_name;
    if (name.empty()) {
        LOG4CPLUS_WARN(logger(), "config file name not specified when try to save it!");
        return false;
    }
    // The header starts with '#', so a later load skips it as a comment.
    std::string text = "## DO NOT MODIFY!!\n";
    for (const auto& e : m_entries) text += e.first + "=" + e.second + "\n";
    if (!write_file_atomically(name, text)) {
        LOG4CPLUS_WARN(logger(), "can not open config file '" << name << "' in write mode!");
        return false;
    }
    return true;
}

}  // namespace tarn
