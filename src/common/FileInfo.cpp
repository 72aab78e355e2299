/*
 * Wraps stat, fstat and pread for the rest of the server. Each path first goes through
 * with_slashes, and a failed stat comes back as 0 or false rather than as an error. The path
 * helpers split on the last separator, and no function keeps state between calls.
 */
#include "common/FileInfo.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace tarn {

namespace {

// Takes the path by value, so the caller's string is left alone; "a\\b" becomes "a/b".
std::string with_slashes(std::string path) {
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
    return path;
}

}  // namespace

int64_t file_mtime(const std::string& path) {
    struct stat st;
    // Any stat failure gives 0, not only a missing file, so a result of 0 alone cannot tell
    // failure from a file stamped at the epoch.
    if (::stat(with_slashes(path).c_str(), &st) != 0)
        return 0;
    return static_cast<int64_t>(st.st_mtime);
}

uint64_t file_size(const std::string& path) {
    struct stat st;
    if (::stat(with_slashes(path).c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return 0;
    return static_cast<uint64_t>(st.st_size);
}

uint64_t file_size(int fd) {
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))
        return 0;
    return static_cast<uint64_t>(st.st_size);
}

bool file_exists(const std::string& path) {
    struct stat st;
    return ::stat(with_slashes(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool file_exists(const std::string& path, bool nonempty) {
    struct stat st;
    if (::stat(with_slashes(path).c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return false;
    return nonempty ? st.st_size > 0 : st.st_size == 0;
}

bool dir_exists(const std::string& path) {
    struct stat st;
    return ::stat(with_slashes(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string parent_dir(const std::string& path) {
    std::string p = with_slashes(path);
    if (!p.empty() && p.back() == '/')
        p.pop_back();
    size_t slash = p.rfind('/');
    // With no separator left the result is "/": that covers "a", and "/" once the pop has emptied
    // it; "/x" finds the slash at 0 and also gives "/".
    if (slash == std::string::npos)
        return "/";
    return p.substr(0, slash + 1);
}

std::string base_name(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

ssize_t pread_full(int fd, uint64_t offset, void* buf, size_t n) {
    auto* out = static_cast<uint8_t*>(buf);
    size_t done = 0;
    while (done < n) {
        // Each retry asks only for the remainder at offset + done, so after 100 of 300 bytes it
        // resumes at offset + 100 for 200 more.
        ssize_t r = pread(fd, out + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        // Zero means end of file, so the short count is returned and is not treated as an error.
        if (r == 0)
            break;
        done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace tarn
