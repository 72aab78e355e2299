/*
 * Parses key=value settings into a vector kept sorted by ASCII case-insensitive key, so that
 * look-ups are binary searches. load reads the file through read_regular_file and hands the text
 * to parse, which splits it into lines and inserts each pair so that the first setting wins. The
 * setters insert with replacement instead. Values are converted to numbers only in get_int, by
 * parse_config_int, which clamps to the 32-bit range.
 */
#include "common/ConfigReader.h"

#include "common/Logging.h"
#include "common/RegularFile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

TARN_CLASS_LOGGER(ConfigReader)

namespace tarn {

namespace {

int lower(unsigned char c) {
    // Only ASCII letters are folded; bytes above 127 compare by their value.
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

int compare_nocase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        int ca = lower(static_cast<unsigned char>(*a));
        int cb = lower(static_cast<unsigned char>(*b));
        // Stops at the first difference or at the shared terminating NUL. "Port" against "PORT"
        // gives 0, and "a" against "ab" gives a negative value.
        if (ca != cb || ca == 0)
            return ca - cb;
    }
}

// Trims only spaces; tabs around a key or value stay part of it.
std::string trim_spaces(const std::string& s) {
    size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

}  // namespace

int compare_nocase(const std::string& a, const std::string& b) {
    return compare_nocase(a.c_str(), b.c_str());
}

int32_t parse_config_int(const std::string& value) {
    const char* p = value.c_str();
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    int64_t v = 0;
    bool clamped = false;
    // The limit is INT32_MAX + 1 so that "-2147483648" is built without clamping and then negated
    // to INT32_MIN. Once clamped, the remaining digits are still skipped but no longer added, so v
    // cannot overflow.
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (!clamped) {
            v = v * 10 + (*p - '0');
            if (v > static_cast<int64_t>(INT32_MAX) + 1)
                clamped = true;
        }
    }
    if (negative)
        v = -v;
    if (clamped || v > INT32_MAX)
        return negative ? INT32_MIN : INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

bool parse_config_line(const std::string& line, std::string& key, std::string& value) {
    // Only a '#' in the first column marks a comment: "  # x=1" is parsed as key "# x" with value
    // "1".
    if (line.empty() || line[0] == '#')
        return false;
    size_t eq = line.find('=');
    if (eq == std::string::npos)
        return false;
    key = trim_spaces(line.substr(0, eq));
    value = trim_spaces(line.substr(eq + 1));
    return true;
}

ConfigReader::ConfigReader(const std::string& file_name) {
    set_file_name(file_name.c_str());
}

void ConfigReader::set_file_name(const char* name) {
    // Names longer than the format allows are cut at the limit.
    m_file_name.assign(name, strnlen(name, kMaxFileName));
}

long ConfigReader::find(const char* key) const {
    // lo and hi are signed so that hi can fall to -1, on an empty table or below the first entry.
    long lo = 0, hi = static_cast<long>(m_entries.size()) - 1;
    while (lo <= hi) {
        long mid = lo + (hi - lo) / 2;
        int c = compare_nocase(m_entries[mid].first.c_str(), key);
        if (c == 0)
            return mid;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

void ConfigReader::insert(std::string key, std::string value, bool replace) {
    // First entry whose key is not less than the new key.
    size_t lo = 0, hi = m_entries.size();
    // A new key that differs only in case from existing ones is inserted at lo, ahead of those
    // spellings.
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (compare_nocase(m_entries[mid].first, key) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    // Keys equal byte for byte sit among the case-insensitively equal run that starts here.
    for (size_t i = lo; i < m_entries.size() && compare_nocase(m_entries[i].first, key) == 0; ++i) {
        if (m_entries[i].first == key) {
            if (replace)
                m_entries[i].second = std::move(value);
            return;
        }
    }
    m_entries.insert(m_entries.begin() + static_cast<long>(lo),
                     std::make_pair(std::move(key), std::move(value)));
}

void ConfigReader::parse(const std::string& text) {
    m_entries.clear();
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t end = nl == std::string::npos ? text.size() : nl;
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // A line longer than the line buffer is taken as several lines.
        for (size_t off = 0; off < line.size() || off == 0; off += kLineBuffer - 1) {
            std::string key, value;
            if (parse_config_line(line.substr(off, kLineBuffer - 1), key, value))
                insert(std::move(key), std::move(value), false);
            if (line.size() <= kLineBuffer - 1)
                break;
        }
        start = end + 1;
    }
}

bool ConfigReader::load(const char* file_name) {
    if (file_name != nullptr)
        set_file_name(file_name);
    if (m_file_name.empty()) {
        LOG4CPLUS_WARN(logger(), "Configuration file name not specified!");
        return false;
    }
    // Plain reads: a start-up loads one of these per seed file, and a buffered stream costs a
    // status call and a read more per file than reading to the end does.
    std::string text;
    const int read = read_regular_file(m_file_name, RegularFileLimit::kSettings, text);
    // Set on every attempt, so refused() speaks only of the last load.
    m_refused = read < 0;
    if (read <= 0) {
        if (read == 0) {
            int err = errno;
            LOG4CPLUS_WARN(logger(), "open  (r) :" << m_file_name << " error,error:" << err);
        }
        return false;
    }
    parse(text);
    return true;
}

int32_t ConfigReader::get_int(const char* key, int32_t def) const {
    // The key is logged before the null and empty-table checks, so keys the file lacks are
    // recorded too.
    if (key != nullptr && m_numeric_log != nullptr)
        m_numeric_log->push_back(key);
    if (key == nullptr || m_entries.empty())
        return def;
    long i = find(key);
    if (i < 0)
        return def;
    return parse_config_int(m_entries[static_cast<size_t>(i)].second);
}

std::string ConfigReader::get_string(const char* key, const char* def) const {
    if (key != nullptr && !m_entries.empty()) {
        long i = find(key);
        if (i >= 0)
            return m_entries[static_cast<size_t>(i)].second;
    }
    return def == nullptr ? std::string() : std::string(def);
}

void ConfigReader::set_string(const char* key, const char* value) {
    if (key == nullptr || value == nullptr)
        return;
    insert(key, value, true);
}

void ConfigReader::set_int(const char* key, int32_t value) {
    if (key == nullptr)
        return;
    char buf[32];
    // 32 bytes hold any 32-bit value in decimal, with its sign and the NUL.
    std::snprintf(buf, sizeof buf, "%d", value);
    insert(key, buf, true);
}

}  // namespace tarn
