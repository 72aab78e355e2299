#include "distserver/catalogue/MoveFile.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace tarn {

bool move_file_replace(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) == 0)
        return true;
    if (errno != EXDEV)
        return false;
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
        std::filesystem::remove(to, ec);
        errno = EIO;
        return false;
    }
    if (!std::filesystem::remove(from, ec)) {
        errno = ec ? ec.value() : ENOENT;
        return false;
    }
    return true;
}

}  // namespace tarn
