#include "common/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "common/Logging.h"

TARN_CLASS_LOGGER(RegularFile)

namespace tarn {
namespace {

// Each refused path is reported once per process; the set is bounded so that a directory
// full of planted files cannot grow it without end (past the bound, refusals go unlogged).
constexpr size_t kMaxRemembered = 4096;

void warn_refused(const std::string& path, const std::string& why) {
    static std::mutex lock;
    static std::set<std::string> reported;  // guarded by lock
    {
        std::lock_guard<std::mutex> guard(lock);
        if (reported.size() >= kMaxRemembered || !reported.insert(path).second)
            return;
    }
    LOG4CPLUS_WARN(logger(), "file '" << path << "' refused: " << why
                                      << "; it is handled as if it were not there.");
}

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

}  // namespace

UniqueFd open_regular_file(const std::string& path, uint64_t limit) {
    // Non-blocking, so that a FIFO without a writer opens at once instead of waiting for one.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        if (errno == EISDIR) {
            warn_refused(path, "it is a directory");
            errno = EINVAL;
        }
        return fd;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return UniqueFd();
    if (!S_ISREG(st.st_mode)) {
        warn_refused(path, std::string("it is ") + kind_of(st.st_mode));
        errno = EINVAL;
        return UniqueFd();
    }
    if (static_cast<uint64_t>(st.st_size) > limit) {
        warn_refused(path, "it holds " + std::to_string(st.st_size) + " bytes, more than the " +
                               std::to_string(limit) + " bytes a file of its kind may hold");
        errno = EFBIG;
        return UniqueFd();
    }
    // A regular file now: its reads (and the sends of a film from it) block as any file's do.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return UniqueFd();
    return fd;
}

int read_regular_file(const std::string& path, uint64_t limit, std::string& text) {
    text.clear();
    const UniqueFd fd = open_regular_file(path, limit);
    if (!fd)
        return errno == EINVAL || errno == EFBIG ? -1 : 0;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            text.clear();
            return 0;
        }
        if (n == 0)
            return 1;
        // The file may have grown since it was measured.
        if (text.size() + static_cast<size_t>(n) > limit) {
            warn_refused(path, "it grew past the " + std::to_string(limit) +
                                   " bytes a file of its kind may hold");
            text.clear();
            errno = EFBIG;
            return -1;
        }
        text.append(buf, static_cast<size_t>(n));
    }
}

UniqueFd open_append_file(const std::string& path, mode_t mode) {
    UniqueFd fd(::open(
        path.c_str(),
        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode));
    if (!fd)
        return fd;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return UniqueFd();
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return UniqueFd();
    }
    return fd;
}

}  // namespace tarn
