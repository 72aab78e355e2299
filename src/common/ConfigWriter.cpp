#include "common/ConfigWriter.h"

#include "common/Logging.h"

#include <cstdio>
#include <unistd.h>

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
    std::string tmp = name + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) {
        LOG4CPLUS_WARN(logger(), "can not open config file '" << name << "' in write mode!");
        return false;
    }
    bool ok = std::fputs("## DO NOT MODIFY!!\n", f) >= 0;
    for (const auto& e : m_entries) {
        ok = ok && std::fprintf(f, "%s=%s\n", e.first.c_str(), e.second.c_str()) >= 0;
    }
    ok = (std::fflush(f) == 0) && ok;
    ok = (fsync(fileno(f)) == 0) && ok;
    ok = (std::fclose(f) == 0) && ok;
    if (!ok || std::rename(tmp.c_str(), name.c_str()) != 0) {
        std::remove(tmp.c_str());
        LOG4CPLUS_WARN(logger(), "can not open config file '" << name << "' in write mode!");
        return false;
    }
    return true;
}

}  // namespace tarn
