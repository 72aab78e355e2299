#pragma once
// key=value settings files, loaded into a table sorted by key (ASCII case-insensitive order).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarn {

class ConfigReader {
public:
    static constexpr size_t kMaxFileName = 511;
    static constexpr size_t kLineBuffer = 1024;

    ConfigReader() = default;
    // Keeps the name; does not load.
    explicit ConfigReader(const std::string& file_name);
    virtual ~ConfigReader() = default;

    // A non-null name replaces the stored one first. On failure the table keeps what it held.
    // Only a regular file of at most RegularFileLimit::kSettings bytes is read (see
    // common/RegularFile.h); refused() then tells a refused file from a missing one.
    bool load(const char* file_name = nullptr);
    bool load(const std::string& file_name) { return load(file_name.c_str()); }

    int32_t get_int(const char* key, int32_t def) const;
    // True when the key is set, to any value.
    bool has(const char* key) const {
        return key != nullptr && !m_entries.empty() && find(key) >= 0;
    }
    std::string get_string(const char* key, const char* def = nullptr) const;
    int32_t get_int(const std::string& key, int32_t def) const { return get_int(key.c_str(), def); }
    std::string get_string(const std::string& key, const std::string& def) const {
        return get_string(key.c_str(), def.c_str());
    }

    const std::string& file_name() const { return m_file_name; }
    // Whether the last load failed because the file is not a regular file or is too large.
    bool refused() const { return m_refused; }
    const std::vector<std::pair<std::string, std::string>>& entries() const { return m_entries; }

    // Every key asked for with get_int from now on is appended to `log` (null: none). For the
    // configuration check, which learns so which keys are numbers; one thread only.
    void log_numeric_lookups(std::vector<std::string>* log) { m_numeric_log = log; }

    // Parses settings text (used by load; tests and in-memory configurations call it directly).
    void parse(const std::string& text);
    // In-memory set; same semantics as the writer's setters.
    void set_string(const char* key, const char* value);
    void set_int(const char* key, int32_t value);

protected:
    // Index of the entry whose key equals `key` case-insensitively, or -1.
    long find(const char* key) const;
    // Inserts in sorted position; with replace, an equal key (byte for byte) takes the new
    // value, otherwise the new pair is dropped (first wins).
    void insert(std::string key, std::string value, bool replace);
    void set_file_name(const char* name);

    std::string m_file_name;
    bool m_refused = false;
    std::vector<std::pair<std::string, std::string>> m_entries;
    std::vector<std::string>* m_numeric_log = nullptr;  // not owned
};

// Case-insensitive ASCII comparison used for the table order.
int compare_nocase(const std::string& a, const std::string& b);

// Decimal conversion of the settings files: leading white space, an optional sign, the longest
// run of digits; no digits gives 0; out of range gives the nearest 32-bit limit.
int32_t parse_config_int(const std::string& value);

// Splits one line into a trimmed key and value; false when the line is a comment or has no '='.
bool parse_config_line(const std::string& line, std::string& key, std::string& value);

}  // namespace tarn
