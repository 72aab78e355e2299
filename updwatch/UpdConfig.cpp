#include "updwatch/UpdConfig.h"

#include <algorithm>
#include <cstring>

#include "common/Logging.h"
#include "common/RegularFile.h"

// The update monitor's operators know these lines under the reader's name.
TARN_CLASS_LOGGER(ConfigReader)

namespace tarn {

bool UpdConfig::load(const char* file_name) {
    if (file_name != nullptr)
        m_file_name.assign(file_name, strnlen(file_name, kMaxFileName));
    if (m_file_name.empty()) {
        LOG4CPLUS_WARN(logger(), "Configuration file name not specified!");
        return false;
    }
    std::string raw;
    if (read_regular_file(m_file_name, RegularFileLimit::kSettings, raw) <= 0)
        return false;

    // Cut every line into pieces that fit the line buffer, each piece a line of its own; the
    // shorter pieces then pass through the reader's parser unchanged.
    const size_t piece = kLineBuffer - 1;
    std::string text;
    size_t start = 0;
    while (start < raw.size()) {
        size_t nl = raw.find('\n', start);
        size_t end = nl == std::string::npos ? raw.size() : nl;
        if (end > start && raw[end - 1] == '\r')
            --end;
        for (size_t off = start; off < end; off += piece) {
            text.append(raw, off, std::min(piece, end - off));
            text += '\n';
        }
        start = (nl == std::string::npos ? raw.size() : nl) + 1;
    }
    m_table.parse(text);
    return true;
}

}  // namespace tarn
