#pragma once
// The admin port has no authentication, so a path that arrives in an admin command is only used
// when it lies inside one of the directories the operator configured (the seed directories and
// the collect directory). The check is made on the path as the file system resolves it: ".."
// and symbolic links are followed first, so neither can lead out of those directories. A path
// with a control byte is refused outright: a NUL cuts the name short where the file system
// reads it (so "a.bin\0" with ".td" appended names a.bin itself), and no file an admin means
// has a line feed or another control byte in its name.
#include <cstdint>
#include <string>
#include <vector>

namespace tarn {

class AdminPathGuard {
public:
    // Relative directories are taken from the current directory at each check.
    explicit AdminPathGuard(std::vector<std::string> roots);

    // True when `path` resolves to a place inside (or equal to) one of the roots; `resolved`
    // then holds the resolved path. Missing trailing parts of the path are resolved by name.
    bool allows(const std::string& path, std::string* resolved = nullptr) const;
    // What a command may move, collect or delete: a path that `allows` takes, that is not one of
    // the roots itself, does not end in a separator and does not name a directory (a link to
    // one included). A directory named there would be moved or emptied whole.
    bool allows_file(const std::string& path, std::string* resolved = nullptr) const;

    // The offset of the first NUL or other control byte (below 0x20, or 0x7F) in `path`, or -1
    // when it has none.
    static int64_t control_byte_at(const std::string& path);

    // The absolute path with every existing part resolved by the file system and the parts
    // that do not exist yet resolved by name; empty for an empty path.
    static std::string resolve(const std::string& path);

    const std::vector<std::string>& roots() const { return m_roots; }

private:
    std::vector<std::string> m_roots;
};

}  // namespace tarn
