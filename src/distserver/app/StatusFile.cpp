#include "distserver/app/StatusFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/AtomicFile.h"
#include "common/RegularFile.h"
#include "common/UniqueFd.h"

namespace tarn {

namespace {

// Statistics of the server's peers and files: not for every local user.
constexpr mode_t kStatusFileMode = 0640;

StatusFileResult failed(StatusFileResult::Stage stage, int error) {
    StatusFileResult r;
    r.stage = stage;
    r.error = error;
    return r;
}

// Copies what `path` holds into the writer; a missing file holds nothing.
StatusFileResult copy_existing(const std::string& path, AtomicFileWriter& out) {
    // A link planted in the file's place is not read through (ELOOP), nor is a FIFO waited on.
    UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!in) {
        if (errno == ENOENT)
            return StatusFileResult{};
        return failed(StatusFileResult::kOpenFailed, errno);
    }
    struct stat st;
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return failed(StatusFileResult::kOpenFailed, EINVAL);
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n == 0)
            return StatusFileResult{};
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // A directory in the file's place ends up here too.
            return failed(StatusFileResult::kOpenFailed, errno);
        }
        if (!out.write(buf, static_cast<size_t>(n)))
            return failed(StatusFileResult::kWriteFailed, errno);
    }
}

StatusFileResult write_status_file(const std::string& path, const std::string& text,
                                   bool keep_old) {
    AtomicFileWriter out;
    if (!out.open(path, kStatusFileMode))
        return failed(StatusFileResult::kOpenFailed, errno);
    if (keep_old) {
        const StatusFileResult copied = copy_existing(path, out);
        if (!copied.ok())
            return copied;
    }
    if (!out.write(text) || !out.commit())
        return failed(StatusFileResult::kWriteFailed, errno);
    return StatusFileResult{};
}

}  // namespace

StatusFileResult append_status_file(const std::string& path, const std::string& text) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) > kStatusRewriteLimit) {
        UniqueFd fd = open_append_file(path, kStatusFileMode);
        if (!fd) {
            const int err = errno;
            report_refused_write(path, err);
            return failed(StatusFileResult::kOpenFailed, err);
        }
        if (!append_whole(fd.get(), text) || ::fdatasync(fd.get()) != 0)
            return failed(StatusFileResult::kWriteFailed, errno);
        return StatusFileResult{};
    }
    return write_status_file(path, text, true);
}

StatusFileResult replace_status_file(const std::string& path, const std::string& text) {
    return write_status_file(path, text, false);
}

}  // namespace tarn
