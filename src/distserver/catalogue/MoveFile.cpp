#include "distserver/catalogue/MoveFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/AtomicFile.h"

namespace tarn {

namespace {

// A move refused by the file system names the directory that refused it.
void report_refused_move(const std::string& from, const std::string& to, int err) {
    const std::string to_dir = std::filesystem::path(to).parent_path().string();
    const std::string from_dir = std::filesystem::path(from).parent_path().string();
    report_refused_write(
        ::access(to_dir.empty() ? "." : to_dir.c_str(), W_OK) != 0 ? to_dir : from_dir, err);
}

}  // namespace

bool move_file_replace(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) == 0)
        return true;
    if (errno != EXDEV) {
        report_refused_move(from, to, errno);
        return false;
    }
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
