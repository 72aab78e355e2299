/*
 * Keeps each installed service as a directory under m_dir, holding a key=value configuration file,
 * a status file and sometimes a deletion marker, and answers every request by reading these files
 * again. find_service maps a name to its directory. read_config and write_config handle the
 * configuration, and read_status and record_status handle the status file. read_status also checks
 * the recorded pid against /proc, so a vanished process reads as STOPPED. A service deleted while
 * active only gets the marker; read_status or a STOPPED report from record_status removes the
 * directory once the service is inactive. start_service double-forks the binary and holds it on a
 * pipe until its START_PENDING status is on disk.
 */
#include "platform/ServiceManager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

// The process environment, copied into the service's environment by start_service before it forks.
extern char** environ;

namespace tarn {
namespace {

namespace fs = std::filesystem;

// File names inside each service directory; kMaxNameLength caps a service name, which becomes one
// path component.
constexpr const char* kConfigFile = "service.conf";
constexpr const char* kStatusFile = "status";
constexpr const char* kDeleteMarker = "delete_pending";
constexpr size_t kMaxNameLength = 256;

// Folds only ASCII A-Z, so any other byte, including UTF-8 bytes, must match exactly; "MySvc"
// equals "mysvc", and strings of different length return false at once.
bool equal_nocase(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Every field goes on one line of the key=value files, so control characters are refused.
bool is_single_line(const std::string& s) {
    // Reading bytes as unsigned char keeps bytes 0x80 and above from counting as negative, so
    // UTF-8 text passes while tab, newline and carriage return fail.
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

// The name becomes a directory directly under m_dir, so separators, "." and ".." are refused;
// "../x" fails on the slash and "a\b" on the backslash.
bool is_valid_name(const std::string& name) {
    return !name.empty() && name.size() <= kMaxNameLength && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
           is_single_line(name);
}

// `found` only tells whether the file opened, so an empty file is found with no values. A line is
// split at its first '=', so values may hold '=', lines without one are skipped, and emplace keeps
// the first of duplicate keys.
std::map<std::string, std::string> read_key_values(const std::string& path, bool& found) {
    std::map<std::string, std::string> values;
    std::ifstream in(path, std::ios::binary);
    found = static_cast<bool>(in);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        values.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return values;
}

// Falls back to `def` on a missing or empty value, on overflow (errno ERANGE), when no digits were
// read, or on trailing text: "12" gives 12, "12x" gives def.
uint64_t to_number(const std::map<std::string, std::string>& values, const char* key,
                   uint64_t def) {
    auto it = values.find(key);
    if (it == values.end() || it->second.empty())
        return def;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(it->second.c_str(), &end, 10);
    if (errno != 0 || end == it->second.c_str() || *end != '\0')
        return def;
    return v;
}

// Replaces `path` by way of a temporary file in the same directory, so that a reader never
// sees a partly written file. Returns 0 or an errno value.
int replace_file(const std::string& path, const std::string& text, bool sync) {
    // The pid in the temporary name keeps two processes from writing the same temporary file, and
    // staying in the same directory keeps the rename on one file system.
    std::string tmp = path + ".tmp." + std::to_string(getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    size_t done = 0;
    while (done < text.size()) {
        // Loops over short writes and retries after EINTR; on any other error the temporary file
        // is removed and `path` keeps its old content.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return e;
        }
        done += static_cast<size_t>(n);
    }
    // The fsync is only done when asked: configuration writes pass true, status writes false.
    if ((sync && ::fsync(fd) != 0) || ::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return e;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return e;
    }
    return 0;
}

// Start time of a process in clock ticks since boot (0 when unknown). Together with the pid it
// tells a live service from an unrelated process that inherited a recycled pid.
uint64_t process_start_time(pid_t pid, char* state) {
    // A missing /proc entry or an unreadable line yields 0, which process_alive treats as "no such
    // entry".
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text))
        return 0;
    // The command name sits in parentheses and may itself contain spaces or ')', so the split is
    // made at the last ')'.
    size_t paren = text.rfind(')');
    if (paren == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(paren + 1));
    std::string field;
    uint64_t start = 0;
    // After the command name: field 3 is the state, field 22 the start time.
    for (int index = 3; index <= 22 && fields >> field; ++index) {
        if (index == 3 && state != nullptr)
            *state = field.empty() ? '?' : field[0];
        if (index == 22)
            start = std::strtoull(field.c_str(), nullptr, 10);
    }
    return start;
}

// A pid of 0 or less, which read_status gets when no pid is recorded, is never alive.
bool process_alive(pid_t pid, uint64_t recorded_start) {
    if (pid <= 0)
        return false;
    char state = '?';
    uint64_t start = process_start_time(pid, &state);
    if (start == 0) {
        // No /proc entry: either the process is gone or /proc is not mounted.
        if (::access("/proc/self/stat", R_OK) == 0)
            return false;
        // Without /proc, kill with signal 0 only tests that the pid exists; EPERM means it exists
        // under another user. No start time can be compared here.
        return ::kill(pid, 0) == 0 || errno == EPERM;
    }
    // A zombie has ended; nobody may reap it if its parent was the manager's caller.
    if (state == 'Z' || state == 'X')
        return false;
    // A recorded start of 0 means none was captured when the status was written, so the pid alone
    // decides.
    return recorded_start == 0 || recorded_start == start;
}

// Turns the errno of a failed chdir or execve in start_service into the number it returns and
// records; any errno not listed reads as a request time-out.
int start_error_from_errno(int e) {
    switch (e) {
        case ENOENT:
        case ENOTDIR:
            return kErrorFileNotFound;
        case EACCES:
        case EPERM:
            return kErrorAccessDenied;
        case ENOEXEC:
            return 193;  // not a valid program
        default:
            return kErrorServiceRequestTimeout;
    }
}

// "/usr/bin/svc" gives "/usr/bin", "/svc" gives "/", and "svc" gives "."; the result becomes the
// service's working directory.
std::string parent_directory(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Stops at end of file or on an error other than EINTR, leaving in `got` how many bytes arrived. A
// short count tells the caller the writer closed the pipe without sending a whole value.
void read_fully(int fd, void* buffer, size_t size, size_t& got) {
    got = 0;
    auto* p = static_cast<char*>(buffer);
    while (got < size) {
        ssize_t n = ::read(fd, p + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        got += static_cast<size_t>(n);
    }
}

}  // namespace

// A variable that is set but empty counts as unset.
std::string ServiceManager::default_dir() {
    const char* dir = std::getenv(kScmDirEnv);
    return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string(kScmDefaultDir);
}

ServiceManager::ServiceManager(std::string dir) : m_dir(std::move(dir)) {}

// Errors from create_directories are ignored and judged by the is_directory check, so an existing
// directory is fine; write and search access are needed to create service directories.
int ServiceManager::open() {
    std::error_code ec;
    fs::create_directories(m_dir, ec);
    if (!fs::is_directory(m_dir, ec))
        return kErrorAccessDenied;
    if (::access(m_dir.c_str(), W_OK | X_OK) != 0)
        return kErrorAccessDenied;
    return 0;
}

// Invalid names return empty before any file-system access, so a name cannot reach outside m_dir.
// Only directories holding service.conf count, so stray or half-created ones are skipped. When the
// exact name fails, a scan matches regardless of ASCII case: "MYSVC" finds "mysvc".
std::string ServiceManager::find_service(const std::string& name) const {
    if (!is_valid_name(name))
        return std::string();
    std::error_code ec;
    std::string exact = m_dir + "/" + name;
    if (fs::is_regular_file(exact + "/" + kConfigFile, ec))
        return exact;
    for (fs::directory_iterator it(m_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string entry = it->path().filename().string();
        if (equal_nocase(entry, name) && fs::is_regular_file(it->path() / kConfigFile, ec)) {
            return it->path().string();
        }
    }
    return std::string();
}

// Returns false only when service.conf cannot be opened. Missing text keys read as empty through
// operator[], missing or malformed numbers take the defaults, and an empty service_name falls back
// to the directory's name.
bool ServiceManager::read_config(const std::string& service_dir, ServiceConfig& config) const {
    bool found = false;
    auto values = read_key_values(service_dir + "/" + kConfigFile, found);
    if (!found)
        return false;
    config.service_name = values["service_name"];
    config.display_name = values["display_name"];
    config.binary_path = values["binary_path"];
    config.start_type = static_cast<uint32_t>(to_number(values, "start_type", kServiceAutoStart));
    config.error_control =
        static_cast<uint32_t>(to_number(values, "error_control", kServiceErrorNormal));
    config.service_type =
        static_cast<uint32_t>(to_number(values, "service_type", kServiceOwnProcess));
    config.description = values["description"];
    if (config.service_name.empty())
        config.service_name = fs::path(service_dir).filename();
    return true;
}

// Each field is one line; creators and set_description check is_single_line first, so no value can
// add lines. The file is synced before it replaces the old one.
int ServiceManager::write_config(const std::string& service_dir,
                                 const ServiceConfig& config) const {
    std::ostringstream text;
    text << "service_name=" << config.service_name << "\n"
         << "display_name=" << config.display_name << "\n"
         << "binary_path=" << config.binary_path << "\n"
         << "start_type=" << config.start_type << "\n"
         << "error_control=" << config.error_control << "\n"
         << "service_type=" << config.service_type << "\n"
         << "description=" << config.description << "\n";
    return replace_file(service_dir + "/" + kConfigFile, text.str(), true);
}

void ServiceManager::read_status(const std::string& service_dir, ServiceStatus& status,
                                 bool& alive) const {
    // Starts from the default status, so a missing status file reads as STOPPED with no pid.
    status = ServiceStatus();
    alive = false;
    bool found = false;
    auto values = read_key_values(service_dir + "/" + kStatusFile, found);
    if (found) {
        status.service_type =
            static_cast<uint32_t>(to_number(values, "service_type", kServiceOwnProcess));
        status.current_state = static_cast<uint32_t>(to_number(values, "state", kServiceStopped));
        status.controls_accepted = static_cast<uint32_t>(to_number(values, "controls_accepted", 0));
        status.win32_exit_code = static_cast<uint32_t>(to_number(values, "win32_exit_code", 0));
        status.service_specific_exit_code =
            static_cast<uint32_t>(to_number(values, "service_exit_code", 0));
        status.check_point = static_cast<uint32_t>(to_number(values, "check_point", 0));
        status.wait_hint = static_cast<uint32_t>(to_number(values, "wait_hint", 0));
        status.pid = static_cast<pid_t>(to_number(values, "pid", 0));
        alive = process_alive(status.pid, to_number(values, "pid_start", 0));
    }
    // A status file saying state 4 with pid 1234, when 1234 no longer exists, becomes STOPPED with
    // kErrorProcessAborted. A report that already said STOPPED keeps its exit codes.
    if (!alive) {
        if (status.current_state != kServiceStopped) {
            // The process went away without its final report.
            status.current_state = kServiceStopped;
            status.win32_exit_code = kErrorProcessAborted;
            status.service_specific_exit_code = 0;
        }
        status.controls_accepted = 0;
        status.check_point = 0;
        status.wait_hint = 0;
        status.pid = 0;
    }
    std::error_code ec;
    // Removing here finishes a pending deletion even when the service died without reporting
    // STOPPED.
    if (!is_active(status, alive) && fs::exists(service_dir + "/" + kDeleteMarker, ec)) {
        fs::remove_all(service_dir, ec);
    }
}

// Both are needed: a live process whose last report is STOPPED is inactive, and so is a recorded
// RUNNING state whose process is gone.
bool ServiceManager::is_active(const ServiceStatus& status, bool alive) {
    return alive && status.current_state != kServiceStopped;
}

int ServiceManager::create_service(const ServiceConfig& config) {
    if (!is_valid_name(config.service_name))
        return kErrorInvalidName;
    // A copy, so the display name can default to the service name without touching the caller's
    // config.
    ServiceConfig stored = config;
    if (stored.display_name.empty())
        stored.display_name = stored.service_name;
    if (!is_single_line(stored.display_name) || !is_single_line(stored.binary_path) ||
        !is_single_line(stored.description)) {
        return kErrorInvalidParameter;
    }

    std::string existing = find_service(config.service_name);
    if (!existing.empty()) {
        ServiceStatus status;
        bool alive = false;
        read_status(existing, status, alive);  // removes a deleted service that has ended
        std::error_code ec;
        // After read_status a finished deleted service's directory is gone and creation goes on; a
        // remaining marker means it still runs.
        if (fs::exists(existing + "/" + kDeleteMarker, ec))
            return kErrorServiceMarkedForDelete;
        if (fs::exists(existing, ec))
            return kErrorServiceExists;
    }

    std::error_code ec;
    // Compares names crosswise and without regard to case: a new service "web" clashes with
    // another service whose display name is "WEB". Directories without a readable configuration
    // are skipped.
    for (fs::directory_iterator it(m_dir, ec), end; !ec && it != end; it.increment(ec)) {
        ServiceConfig other;
        if (!read_config(it->path().string(), other))
            continue;
        if (equal_nocase(other.display_name, stored.display_name) ||
            equal_nocase(other.service_name, stored.display_name) ||
            equal_nocase(other.display_name, stored.service_name)) {
            return kErrorDuplicateServiceName;
        }
    }

    std::string service_dir = m_dir + "/" + stored.service_name;
    // mkdir reports EEXIST for a directory find_service skipped because it has no service.conf.
    if (::mkdir(service_dir.c_str(), 0755) != 0) {
        return errno == EEXIST ? kErrorServiceExists : kErrorAccessDenied;
    }
    // A failed write removes the new directory so no empty service is left behind.
    if (write_config(service_dir, stored) != 0) {
        fs::remove_all(service_dir, ec);
        return kErrorAccessDenied;
    }
    return 0;
}

// `config` is filled only on success.
int ServiceManager::open_service(const std::string& name, ServiceConfig* config) {
    std::string service_dir = find_service(name);
    ServiceConfig read;
    if (service_dir.empty() || !read_config(service_dir, read))
        return kErrorServiceDoesNotExist;
    if (config != nullptr)
        *config = read;
    return 0;
}

int ServiceManager::set_description(const std::string& name, const std::string& description) {
    std::string service_dir = find_service(name);
    ServiceConfig config;
    if (service_dir.empty() || !read_config(service_dir, config))
        return kErrorServiceDoesNotExist;
    // A missing service is reported before an invalid description; the whole configuration is then
    // written again.
    if (!is_single_line(description))
        return kErrorInvalidParameter;
    config.description = description;
    return write_config(service_dir, config) == 0 ? 0 : kErrorAccessDenied;
}

int ServiceManager::delete_service(const std::string& name) {
    std::string service_dir = find_service(name);
    if (service_dir.empty())
        return kErrorServiceDoesNotExist;
    std::error_code ec;
    std::string marker = service_dir + "/" + kDeleteMarker;
    // A second delete while one is pending is refused.
    if (fs::exists(marker, ec))
        return kErrorServiceMarkedForDelete;
    ServiceStatus status;
    bool alive = false;
    read_status(service_dir, status, alive);
    if (is_active(status, alive)) {
        // The marker's existence is the whole state, so an empty, unsynced file is enough.
        if (replace_file(marker, "", false) != 0)
            return kErrorAccessDenied;
        // The service may have reported STOPPED between the check and the mark, in which case
        // it did not see the mark; reading the status again removes the directory then.
        read_status(service_dir, status, alive);
        return 0;
    }
    // An inactive service is removed at once; a failed removal reads as access denied.
    fs::remove_all(service_dir, ec);
    return ec ? kErrorAccessDenied : 0;
}

int ServiceManager::start_service(const std::string& name) {
    std::string service_dir = find_service(name);
    ServiceConfig config;
    if (service_dir.empty() || !read_config(service_dir, config))
        return kErrorServiceDoesNotExist;
    std::error_code ec;
    // A service marked for deletion cannot be started again.
    if (fs::exists(service_dir + "/" + kDeleteMarker, ec))
        return kErrorServiceMarkedForDelete;
    if (config.start_type == kServiceDisabled)
        return kErrorServiceDisabled;
    ServiceStatus current;
    bool alive = false;
    // Also turns a stale status into STOPPED, so a crashed service can be started again.
    read_status(service_dir, current, alive);
    if (is_active(current, alive))
        return kErrorServiceAlreadyRunning;

    // Everything the children need is prepared before fork: between fork and exec only
    // async-signal-safe calls are allowed, since the caller may have other threads.
    const std::string binary = config.binary_path;
    const std::string work_dir = parent_directory(binary);
    std::vector<std::string> env_strings;
    // Inherited values of the two variables are dropped so the service gets exactly the ones
    // appended below.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::strncmp(*e, "TARN_SCM_SERVICE=", 17) == 0 ||
            std::strncmp(*e, "TARN_SCM_DIR=", 13) == 0) {
            continue;
        }
        env_strings.emplace_back(*e);
    }
    env_strings.push_back(std::string(kScmServiceEnv) + "=" + config.service_name);
    env_strings.push_back(std::string(kScmDirEnv) + "=" + m_dir);
    // envp points into env_strings, which must stay unchanged until execve; building both before
    // fork keeps allocation out of the child.
    std::vector<char*> envp;
    for (auto& s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    struct rlimit files {};
    // Bound for the close loop used when close_range fails: the soft limit capped at 1 << 20, or
    // 65536 when the limit is unlimited or unknown.
    int max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                     ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                     : 65536;

    // go: the manager lets the service run once its START_PENDING status is on disk, so that
    // the service's own first report can never be overwritten by it. pid: the grandchild's id
    // from the intermediate child. err: errno of a failed exec (closed on a successful one).
    int go[2], pid_pipe[2], err[2];
    // O_CLOEXEC drops every pipe end at a successful exec, which gives the parent end of file on
    // err.
    if (::pipe2(go, O_CLOEXEC) != 0)
        return kErrorServiceRequestTimeout;
    if (::pipe2(pid_pipe, O_CLOEXEC) != 0) {
        ::close(go[0]);
        ::close(go[1]);
        return kErrorServiceRequestTimeout;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        for (int fd : {go[0], go[1], pid_pipe[0], pid_pipe[1]})
            ::close(fd);
        return kErrorServiceRequestTimeout;
    }

    // Two forks, so that the service is not a child of the caller: nobody would reap it when
    // the caller is a long-lived process.
    pid_t middle = ::fork();
    if (middle == 0) {
        // The grandchild keeps only go[0] and err[1].
        pid_t service = ::fork();
        if (service == 0) {
            ::close(go[1]);
            ::close(pid_pipe[0]);
            ::close(pid_pipe[1]);
            ::close(err[0]);
            char c = 0;
            ssize_t n;
            // Waits for the parent's single byte; end of file, when the parent closed go[1]
            // without writing, ends the child before exec.
            while ((n = ::read(go[0], &c, 1)) < 0 && errno == EINTR) {
            }
            if (n != 1)
                _exit(127);
            ::close(go[0]);
            ::setsid();
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            // The signal mask and ignored dispositions survive exec, so both are reset to
            // defaults.
            for (int sig = 1; sig < NSIG; ++sig) {
                struct sigaction dfl {};
                dfl.sa_handler = SIG_DFL;
                ::sigaction(sig, &dfl, nullptr);
            }
            int null_fd = ::open("/dev/null", O_RDWR);
            if (null_fd >= 0) {
                ::dup2(null_fd, 0);
                ::dup2(null_fd, 1);
                ::dup2(null_fd, 2);
                if (null_fd > 2)
                    ::close(null_fd);
            }
            // Sockets and files of the caller stay with the caller.
            unsigned keep = static_cast<unsigned>(err[1]);
            // Closes everything from 3 up except err[1]: with err[1] at 7, ranges 3-6 and 8
            // onward. When err[1] is 3 the first range is skipped.
            if ((keep > 3 && ::close_range(3, keep - 1, 0) != 0) ||
                ::close_range(keep + 1, ~0U, 0) != 0) {
                for (int fd = 3; fd < max_fd; ++fd) {
                    if (fd != err[1])
                        ::close(fd);
                }
            }
            int e = 0;
            // The errno of a failed chdir or execve goes through err[1]; a successful exec closes
            // err[1] instead.
            if (::chdir(work_dir.c_str()) != 0) {
                e = errno;
            } else {
                ::execve(binary.c_str(), argv, envp.data());
                e = errno;
            }
            ssize_t ignored = ::write(err[1], &e, sizeof e);
            (void)ignored;
            _exit(127);
        }
        // The middle child passes the grandchild's pid, or -1 when its fork failed, and exits, so
        // the service no longer has the caller as parent.
        ssize_t ignored = ::write(pid_pipe[1], &service, sizeof service);
        (void)ignored;
        _exit(service > 0 ? 0 : 1);
    }
    ::close(go[0]);
    ::close(pid_pipe[1]);
    ::close(err[1]);
    pid_t service = -1;
    size_t got = 0;
    // The pid is read before the middle child is reaped, so it leaves no zombie.
    if (middle > 0) {
        read_fully(pid_pipe[0], &service, sizeof service, got);
        int wstatus = 0;
        while (::waitpid(middle, &wstatus, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(pid_pipe[0]);
    // Fails when either fork failed or no whole positive pid arrived.
    if (middle < 0 || got != sizeof service || service <= 0) {
        ::close(go[1]);  // a waiting grandchild sees the end of the pipe and leaves
        ::close(err[0]);
        return kErrorServiceRequestTimeout;
    }

    // Written before the go byte, so the service's own first report comes later and replaces it;
    // record_status stores the grandchild's start time beside the pid.
    ServiceStatus pending;
    pending.current_state = kServiceStartPending;
    pending.wait_hint = 2000;
    pending.pid = service;
    int recorded = record_status(config.service_name, pending);
    // Without a recorded status no byte is sent, and closing go[1] makes the waiting grandchild
    // exit.
    if (recorded == 0) {
        char c = 'g';
        ssize_t ignored = ::write(go[1], &c, 1);
        (void)ignored;
    }
    ::close(go[1]);
    int exec_errno = 0;
    // Returns after a successful exec or the grandchild's exit with nothing read, or with the
    // errno of a failed chdir or exec.
    read_fully(err[0], &exec_errno, sizeof exec_errno, got);
    ::close(err[0]);
    if (recorded != 0)
        return kErrorAccessDenied;
    // The failure is recorded as a STOPPED status without pid: ENOENT, for example, records and
    // returns kErrorFileNotFound.
    if (got == sizeof exec_errno) {
        ServiceStatus failed;
        failed.win32_exit_code = static_cast<uint32_t>(start_error_from_errno(exec_errno));
        record_status(config.service_name, failed);
        return start_error_from_errno(exec_errno);
    }
    return 0;
}

// The status is read before any check, so the caller receives it even when an error is returned.
int ServiceManager::control_service(const std::string& name, uint32_t control,
                                    ServiceStatus& status) {
    std::string service_dir = find_service(name);
    if (service_dir.empty())
        return kErrorServiceDoesNotExist;
    bool alive = false;
    read_status(service_dir, status, alive);
    if (control != kServiceControlStop && control != kServiceControlShutdown &&
        control != kServiceControlInterrogate) {
        return kErrorInvalidServiceControl;
    }
    if (!is_active(status, alive))
        return kErrorServiceNotActive;
    if (control == kServiceControlInterrogate)
        return 0;
    // With controls_accepted 1, stop is allowed but shutdown returns
    // kErrorServiceCannotAcceptCtrl. Both controls send SIGTERM and leave the recorded state for
    // the service to report.
    uint32_t needed = control == kServiceControlStop ? kServiceAcceptStop : kServiceAcceptShutdown;
    if ((status.controls_accepted & needed) == 0)
        return kErrorServiceCannotAcceptCtrl;
    if (::kill(status.pid, SIGTERM) != 0) {
        // ESRCH means the process ended between the check and the signal.
        return errno == ESRCH ? kErrorServiceNotActive : kErrorAccessDenied;
    }
    return 0;
}

// Returns 0 whenever the service is found; reading the status may remove a finished deleted
// service.
int ServiceManager::query_status(const std::string& name, ServiceStatus& status) {
    std::string service_dir = find_service(name);
    if (service_dir.empty())
        return kErrorServiceDoesNotExist;
    bool alive = false;
    read_status(service_dir, status, alive);
    return 0;
}

// Returns errno values, not service error numbers: ENOENT for an unknown service.
int ServiceManager::record_status(const std::string& name, const ServiceStatus& status) {
    std::string service_dir = find_service(name);
    if (service_dir.empty())
        return ENOENT;
    std::ostringstream text;
    text << "service_type=" << status.service_type << "\n"
         << "state=" << status.current_state << "\n"
         << "controls_accepted=" << status.controls_accepted << "\n"
         << "win32_exit_code=" << status.win32_exit_code << "\n"
         << "service_exit_code=" << status.service_specific_exit_code << "\n"
         << "check_point=" << status.check_point << "\n"
         << "wait_hint=" << status.wait_hint << "\n"
         << "pid=" << status.pid << "\n"
         << "pid_start=" << (status.pid > 0 ? process_start_time(status.pid, nullptr) : 0) << "\n";
    int rc = replace_file(service_dir + "/" + kStatusFile, text.str(), false);
    std::error_code ec;
    // A STOPPED report from a service marked for deletion completes the deletion.
    if (rc == 0 && status.current_state == kServiceStopped &&
        fs::exists(service_dir + "/" + kDeleteMarker, ec)) {
        fs::remove_all(service_dir, ec);
    }
    return rc;
}

}  // namespace tarn
