#include "common/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <utility>

namespace tarn {

namespace {

// Distinguishes temporary files of concurrent writers in one process; the pid does it across
// processes.
std::atomic<unsigned> g_temp_counter{0};

std::string directory_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Makes the rename itself durable; a failure here does not undo a rename that already happened,
// so it is not reported.
void sync_directory(const std::string& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd)
        ::fsync(fd.get());
}

}  // namespace

AtomicFileWriter::~AtomicFileWriter() {
    abandon();
}

bool AtomicFileWriter::open(const std::string& path) {
    abandon();
    m_path = path;
    for (char& c : m_path) {
        if (c == '\\')
            c = '/';
    }
    m_failed = false;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = m_path + ".tmp." + std::to_string(::getpid()) + "." +
                           std::to_string(g_temp_counter.fetch_add(1));
        // 0666 lets the umask decide, as for any newly created file.
        UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd) {
            m_fd = std::move(fd);
            m_temp = temp;
            // A replacement keeps the permissions of the file it replaces.
            struct stat st;
            if (::stat(m_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                ::fchmod(m_fd.get(), st.st_mode & 07777);
            }
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    return false;
}

bool AtomicFileWriter::write(const void* data, size_t len) {
    if (!m_fd || m_failed)
        return false;
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = ::write(m_fd.get(), p, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            m_failed = true;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool AtomicFileWriter::commit() {
    if (!m_fd)
        return false;
    bool ok = !m_failed && ::fsync(m_fd.get()) == 0;
    // Closed here rather than by the owner: a failed close can mean lost data.
    ok = (::close(m_fd.release()) == 0) && ok;
    if (!ok || std::rename(m_temp.c_str(), m_path.c_str()) != 0) {
        int saved = errno;
        ::unlink(m_temp.c_str());
        m_temp.clear();
        errno = saved;
        return false;
    }
    m_temp.clear();
    sync_directory(directory_of(m_path));
    return true;
}

void AtomicFileWriter::abandon() {
    m_fd.reset();
    if (!m_temp.empty()) {
        ::unlink(m_temp.c_str());
        m_temp.clear();
    }
}

bool append_whole(int fd, const std::string& data) {
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return false;
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int saved = n < 0 ? errno : ENOSPC;
            if (done > 0 && ::ftruncate(fd, st.st_size) != 0)
                return false;
            errno = saved;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool write_file_atomically(const std::string& path, const std::string& content) {
    AtomicFileWriter writer;
    return writer.open(path) && writer.write(content) && writer.commit();
}

}  // namespace tarn
