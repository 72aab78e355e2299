#include "common/AtomicFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <utility>

#include "common/Logging.h"

TARN_CLASS_LOGGER(AtomicFileWriter)

namespace tarn {

namespace {

namespace fs = std::filesystem;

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

// The pid in a temporary file's name `<target>.tmp.<pid>.<n>`, or 0 when the name is not one.
pid_t temp_file_writer(const std::string& name) {
    const size_t tag = name.rfind(".tmp.");
    if (tag == std::string::npos || tag == 0)
        return 0;
    const std::string rest = name.substr(tag + 5);
    const size_t dot = rest.find('.');
    if (dot == 0 || dot == std::string::npos || dot + 1 == rest.size() || dot > 9 ||
        rest.find_first_not_of("0123456789.") != std::string::npos ||
        rest.find('.', dot + 1) != std::string::npos) {
        return 0;
    }
    return static_cast<pid_t>(std::stol(rest.substr(0, dot)));
}

// The program name the kernel keeps for a process; empty when it cannot be read.
std::string program_name(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

bool writer_gone(pid_t pid) {
    if (pid == ::getpid())
        return false;
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return true;
    // The pid lives: another run of this program may be writing (a second server on the same
    // directories), or an unrelated program got the number after the writer died.
    const std::string name = program_name(pid);
    return !name.empty() && name != program_name(::getpid());
}

void remove_if_abandoned(const fs::directory_entry& entry, size_t& removed) {
    std::error_code ec;
    const fs::file_status status = entry.symlink_status(ec);
    if (ec || status.type() != fs::file_type::regular)
        return;
    const pid_t pid = temp_file_writer(entry.path().filename().string());
    if (pid <= 0 || !writer_gone(pid))
        return;
    if (fs::remove(entry.path(), ec)) {
        ++removed;
        LOG4CPLUS_INFO(logger(), "removed '" << entry.path().string()
                                             << "', a replacement that process " << pid
                                             << " did not finish");
    }
}

// Directories this process has already cleared of abandoned temporary files.
std::mutex g_swept_lock;
std::set<std::string> g_swept;  // guarded by g_swept_lock

void mark_swept(const std::string& dir) {
    std::lock_guard<std::mutex> guard(g_swept_lock);
    g_swept.insert(dir);
}

void sweep_once(const std::string& dir) {
    {
        std::lock_guard<std::mutex> guard(g_swept_lock);
        if (!g_swept.insert(dir).second)
            return;
    }
    remove_abandoned_temp_files(dir, false);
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

bool AtomicFileWriter::open(const std::string& path, mode_t mode) {
    abandon();
    m_path = path;
    for (char& c : m_path) {
        if (c == '\\')
            c = '/';
    }
    m_failed = false;
    sweep_once(directory_of(m_path));
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temp = m_path + ".tmp." + std::to_string(::getpid()) + "." +
                           std::to_string(g_temp_counter.fetch_add(1));
        UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (fd) {
            m_fd = std::move(fd);
            m_temp = temp;
            // A replacement keeps the permissions of the file it replaces, never those of what
            // a link in its place leads to.
            struct stat st;
            if (::lstat(m_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                ::fchmod(m_fd.get(), st.st_mode & 07777);
            }
            return true;
        }
        if (errno != EEXIST) {
            report_refused_write(temp, errno);
            break;
        }
    }
    return false;
}

bool report_refused_write(const std::string& path, int err) {
    if (err != EROFS && err != EACCES && err != EPERM)
        return false;
    LOG4CPLUS_ERROR(logger(), "cannot write '" << path << "': " << std::strerror(err)
                                               << "; this path must be writable for the server");
    errno = err;
    return true;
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

size_t remove_abandoned_temp_files(const std::string& dir, bool recursive) {
    std::string path = dir;
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    size_t removed = 0;
    std::error_code ec;
    if (recursive) {
        fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied,
                                            ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            remove_if_abandoned(*it, removed);
    } else {
        fs::directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec))
            remove_if_abandoned(*it, removed);
    }
    mark_swept(path);
    return removed;
}

bool write_file_atomically(const std::string& path, const std::string& content) {
    AtomicFileWriter writer;
    return writer.open(path) && writer.write(content) && writer.commit();
}

}  // namespace tarn
