/*
 * Resolves a key path to a file by walking the registry directory one part at a time with
 * case-insensitive matching. The file is parsed with ConfigReader, and values are then looked up
 * by case-insensitive name. Every failure sets the thread's last error: not found, or value too
 * long.
 */
#include "setupkit/RegistryKey.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "setupkit/MessageBox.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;

constexpr int kErrorFileNotFound = 2;
constexpr int kErrorMoreData = 234;

// The entry of `dir` named `name`: the exact name first, then one that differs only in ASCII
// case. Empty when there is none.
std::string find_entry(const std::string& dir, const std::string& name) {
    std::error_code ec;
    std::string exact = dir + "/" + name;
    if (fs::exists(exact, ec))
        return exact;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (compare_nocase(it->path().filename().string(), name) == 0)
            return it->path().string();
    }
    return std::string();
}

// Takes either separator and drops empty parts: "A\\\\B/" gives {"A", "B"}, and an empty path
// gives no parts.
std::vector<std::string> split_key_path(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("\\/", start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

}  // namespace

std::string RegistryKey::default_dir() {
    const char* dir = std::getenv(kRegistryDirEnv);
    return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string(kRegistryDefaultDir);
}

// Each part except the last names a directory, and the last gets ".conf": "SOFTWARE\\X\\y" becomes
// HKLM/SOFTWARE/X/y.conf, matched in any ASCII case. An empty subkey, a "." or ".." part, a
// missing entry or a non-regular file all fail as not found.
bool RegistryKey::open_local_machine(const std::string& subkey, const std::string& dir) {
    std::vector<std::string> parts = split_key_path(subkey);
    std::string path = find_entry(dir, "HKLM");
    for (size_t i = 0; i < parts.size() && !path.empty(); ++i) {
        if (parts[i] == "." || parts[i] == "..") {
            path.clear();
            break;
        }
        path = find_entry(path, i + 1 < parts.size() ? parts[i] : parts[i] + ".conf");
    }
    std::error_code ec;
    std::ifstream in;
    if (!parts.empty() && !path.empty() && fs::is_regular_file(path, ec))
        in.open(path, std::ios::binary);
    if (!in) {
        set_last_error(kErrorFileNotFound);
        return false;
    }
    m_values.parse(
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    return true;
}

// Capacity counts the terminating zero, so a capacity of 260 accepts at most 259 characters. The
// first entry whose name matches decides.
bool RegistryKey::read_value(const std::string& name, size_t capacity, std::string& value) const {
    for (const auto& [key, text] : m_values.entries()) {
        if (compare_nocase(key, name) != 0)
            continue;
        if (text.size() >= capacity) {
            set_last_error(kErrorMoreData);
            return false;
        }
        value = text;
        return true;
    }
    set_last_error(kErrorFileNotFound);
    return false;
}

}  // namespace tarn
