#pragma once
// A temporary directory removed with everything in it when the object goes away.
#include <string>

namespace tarn::test {

// The whole content of a file; "" when it cannot be read.
std::string read_whole_file(const std::string& path);

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    // Writes a file below the directory (creating parent directories) and returns its path.
    std::string write(const std::string& relative, const std::string& content) const;

private:
    std::string m_path;
};

}  // namespace tarn::test
