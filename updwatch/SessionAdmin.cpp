/*
 * Runs the update monitor's polling loop: run() wakes about once a second, and once per query
 * interval run_cycle() loads the fetch library for that cycle only, reads the installed program's
 * version, asks the update server over TCP which version it offers, and when the two strings
 * differ downloads the installer, checks its signature if a signing key is present, and starts it.
 * Started installers are kept in m_installers and reaped without blocking on every pass and at
 * destruction. The StopEvent is polled inside the connect and retry loops, so a stop request ends
 * them within a fraction of a second.
 */
#include "updwatch/SessionAdmin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "common/Logging.h"
#include "common/PeerId.h"
#include "common/SocketIo.h"
#include "common/UniqueFd.h"
#include "fetchlib/fetchlib.h"
#include "p2scommand/P2SCommandQueryVer.h"
#include "p2scommand/UpdateP2SCommandFactory.h"
#include "updwatch/FetchLib.h"
#include "updwatch/ProgramVersion.h"
#include "updwatch/StopEvent.h"
#include "updwatch/UpdateDownloader.h"
#include "updwatch/UpdateInstaller.h"
#include "updwatch/UpdateSignature.h"

TARN_CLASS_LOGGER(SessionAdmin)

namespace tarn {
namespace {

constexpr const char* kDownloadDirName = "download";
// The installer's detached signature lies beside it under the same URL with this suffix.
constexpr const char* kSignatureSuffix = ".sig";
constexpr auto kLoopSleep = std::chrono::milliseconds(1000);

bool is_https(const std::string& url) {
    return url.size() > 8 && strncasecmp(url.c_str(), "https://", 8) == 0;
}

}  // namespace

SessionAdmin::SessionAdmin(UpdateSettings settings, Paths paths, StopEvent& stop,
                           PeerIdCache& peer_ids, std::ostream& out)
    : m_settings(std::move(settings)),
      m_paths(std::move(paths)),
      m_stop(stop),
      m_peer_ids(peer_ids),
      m_out(out) {}

SessionAdmin::~SessionAdmin() {
    reap_installers();
}

// STATE_DIRECTORY may list several directories separated by colons; only the first is used, so
// "/a:/b" gives "/a". Without it the state lives under the install directory's var/updwatch.
std::string SessionAdmin::state_dir_for(const std::string& program_dir) {
    const char* given = std::getenv("STATE_DIRECTORY");
    if (given != nullptr && *given != '\0') {
        const std::string dirs = given;
        return dirs.substr(0, dirs.find(':'));
    }
    std::string install_dir = UpdateInstaller::install_dir_for(program_dir);
    if (install_dir.back() != '/')
        install_dir += '/';
    return install_dir + "var/updwatch";
}

// The result always ends in a slash, so callers append a file name directly.
std::string SessionAdmin::download_dir() const {
    std::string dir = m_paths.state_dir;
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    return dir + kDownloadDirName + "/";
}

// last_query starts at the present moment, so the first cycle runs only after a full interval has
// passed, not at start-up. The loop goes on while signalled() is true and ends once it turns
// false.
void SessionAdmin::run() {
    auto last_query = std::chrono::steady_clock::now();
    const auto interval = std::chrono::seconds(m_settings.query_interval);
    while (m_stop.signalled()) {
        const auto now = std::chrono::steady_clock::now();
        // Every cycle counts as a query, failed ones included, so that a missing library or an
        // unreachable server is tried once an interval rather than once a second.
        if (now - last_query > interval) {
            last_query = now;
            run_cycle();
        }
        // Reaping runs on every pass, not only after cycles, so an installer's end is noticed
        // within about a second.
        reap_installers();
        m_stop.sleep_while_signalled(kLoopSleep);
    }
    LOG4CPLUS_INFO(logger(), "Run ended!");
}

// Each early return skips the rest of the cycle; the next attempt comes one interval later.
void SessionAdmin::run_cycle() {
    FetchLib lib;
    if (!lib.load(m_paths.program_dir)) {
        LOG4CPLUS_WARN(logger(), "LoadLibrary, return NULL");
        LOG4CPLUS_DEBUG(logger(), lib.error());
        return;
    }
    // Whatever happens in between, the cycle ends by releasing the library.
    struct Release {
        FetchLib& lib;
        ~Release() {
            if (auto uninit = lib.find<FetchUninitFn>("uninit")) {
                uninit();
            } else {
                LOG4CPLUS_WARN(logger(), "GetProcAddress uninit, return NULL");
            }
            lib.unload();
        }
    } release{lib};

    auto set_listen_port = lib.find<FetchSetListenPortFn>("set_listen_port");
    if (set_listen_port == nullptr) {
        LOG4CPLUS_WARN(logger(), "GetProcAddress set_listen_port, return NULL");
        return;
    }
    // The listen port is set before init is called.
    set_listen_port(kFetchListenPort, kFetchListenPort);
    auto init = lib.find<FetchInitFn>("init");
    if (init == nullptr) {
        LOG4CPLUS_WARN(logger(), "GetProcAddress init, return NULL");
        return;
    }
    init(0);

    const std::string program = m_paths.program_dir + "/" + kDistProgram;
    int error = 0;
    // Kept in a member because send_query puts it into the query.
    m_installed_version = ProgramVersion::read(program, &error);
    if (m_installed_version.empty()) {
        LOG4CPLUS_ERROR(logger(), "can not obtain version of " << program << " " << error);
        return;
    }
    std::unique_ptr<P2SCommandQueryVerResp> rsp = send_query(error);
    if (!rsp) {
        LOG4CPLUS_ERROR(logger(), "send_query happen error " << error);
        return;
    }
    if (rsp->m_is_succ == 0) {
        LOG4CPLUS_WARN(logger(), "send_query rsp result == 0");
        return;
    }
    if (rsp->m_entries.size() != 1) {
        LOG4CPLUS_WARN(logger(), "send_query rsp size is not 1:" << rsp->m_entries.size());
        return;
    }
    // m_offered_version is recorded before the package check, so it holds the server's offer even
    // when the entry names another package.
    m_entry = rsp->m_entries.front();
    m_offered_version = m_entry.version;
    if (m_entry.package_id != kPackageId) {
        LOG4CPLUS_WARN(logger(), "send_query rsp packageID is" << m_entry.package_id);
        return;
    }
    // Any other version, an older one included, is what the update server wants installed.
    if (m_entry.version == m_installed_version)
        return;
    LOG4CPLUS_INFO(logger(), "installed version " << m_installed_version << ", offered "
                                                  << m_entry.version << " at " << m_entry.url);
    // download() may change m_entry.file_name; install() then runs that file from the download
    // directory.
    if (!download(lib)) {
        LOG4CPLUS_ERROR(logger(), "down new version install file failure");
        return;
    }
    if (!install()) {
        LOG4CPLUS_ERROR(logger(), "install new version install file failure");
    }
}

std::unique_ptr<P2SCommandQueryVerResp> SessionAdmin::send_query(int& error) {
    error = 0;
    const P2SCommandQueryVer query(m_peer_ids.get(0, 0), m_installed_version, kPackageId, kOsName);
    UniqueFd fd;
    // Up to kConnectAttempts tries, stopping at the first connected socket; a stop request after
    // any try ends the query with null.
    for (int attempt = 0; attempt < kConnectAttempts && !fd; ++attempt) {
        fd.reset(connect_bounded(error));
        if (!m_stop.signalled())
            return nullptr;
        if (!fd) {
            LOG4CPLUS_WARN(logger(), "connect ip : " << m_settings.server_address
                                                     << " and port : " << m_settings.server_port
                                                     << " return -1 erronnum is " << error);
        }
    }
    if (!fd)
        return nullptr;
    // The exchange time-out is passed in whole seconds, truncated: 2500 ms would become 2 s.
    if (!set_socket_timeouts(fd.get(), kExchangeTimeoutMs / 1000)) {
        error = errno;
        return nullptr;
    }
    std::unique_ptr<P2SCommand> answer =
        UpdateP2SCommandFactory::send_p2s_command(fd.get(), &query, kExchangeTimeoutMs);
    if (!answer) {
        error = errno;
        return nullptr;
    }
    // The factory creates nothing but QUERYVERRESP.
    return std::unique_ptr<P2SCommandQueryVerResp>(
        static_cast<P2SCommandQueryVerResp*>(answer.release()));
}

// Returns a connected blocking descriptor that the caller owns, or -1 with `error` set: EINVAL for
// an address that is not dotted IPv4, ETIMEDOUT after kConnectTimeoutMs or on a stop request,
// otherwise the failing call's errno or the socket's pending error.
int SessionAdmin::connect_bounded(int& error) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m_settings.server_port);
    if (::inet_pton(AF_INET, m_settings.server_address.c_str(), &addr.sin_addr) != 1) {
        error = EINVAL;
        return -1;
    }
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        error = errno;
        return -1;
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) {
            error = errno;
            return -1;
        }
        // Short waits, so that a stop request is seen within the loop's second.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
        int rc = 0;
        while (rc == 0) {
            if (!m_stop.signalled() || std::chrono::steady_clock::now() >= deadline) {
                error = ETIMEDOUT;
                return -1;
            }
            pollfd pfd = {fd.get(), POLLOUT, 0};
            // Steps of 100 ms keep the deadline and the stop event checked often; an interrupted
            // poll counts as a timeout and loops again.
            rc = ::poll(&pfd, 1, 100);
            if (rc < 0 && errno == EINTR)
                rc = 0;
        }
        int so_error = 0;
        socklen_t length = sizeof so_error;
        // Once poll reports the socket writable, the connect outcome is read from SO_ERROR; a poll
        // failure other than EINTR ends here with its errno.
        if (rc < 0 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &length) != 0) {
            error = errno;
            return -1;
        }
        if (so_error != 0) {
            error = so_error;
            return -1;
        }
    }
    // The exchange works with blocking calls and their own time-outs.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = errno;
        return -1;
    }
    // release() hands the descriptor out without closing it; every earlier return closes it
    // through fd.
    return fd.release();
}

bool SessionAdmin::prepare_download_dir() {
    // What is downloaded here is run with this service's rights: nobody else may place, change
    // or swap a file on the way to it.
    for (std::string path : {m_paths.state_dir, download_dir()}) {
        // Trailing slashes are stripped so that parent_path, mkdir and lstat see the directory
        // itself; a lone "/" is left as it is.
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        std::error_code ignored;
        // Parents are created with default modes and any error is ignored; only the last component
        // is made 0700 and checked.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
        if (::mkdir(path.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
            LOG4CPLUS_WARN(logger(),
                           "can not create download directory " << path << ", errno=" << errno);
            return false;
        }
        struct stat st {};
        // lstat does not follow links, so a symbolic link in place of the directory fails the
        // S_ISDIR test; the owner must also be the effective user.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
            LOG4CPLUS_WARN(logger(),
                           "download directory " << path << " is not a directory of this user");
            return false;
        }
        // Group or other permission bits on an existing directory are removed rather than
        // rejected.
        if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::chmod(path.c_str(), S_IRWXU) != 0) {
            LOG4CPLUS_WARN(logger(),
                           "can not restrict download directory " << path << ", errno=" << errno);
            return false;
        }
    }
    return true;
}

bool SessionAdmin::download(FetchLib& lib) {
    // With a private authority configured, the URL is trusted only as far as TLS carries it.
    if (!m_settings.download_ca_file.empty() && !is_https(m_entry.url)) {
        LOG4CPLUS_ERROR(logger(), "installer URL " << m_entry.url << " is not https and "
                                                   << UpdateSettings::kCaFileKey
                                                   << " is set; it is not downloaded");
        return false;
    }
    // The key is read before anything is downloaded: a key that is there but unusable stops
    // the update instead of letting an unsigned installer through.
    const std::string key_path = signing_key_path();
    std::optional<UpdateSignature> signature;
    // Only a key file that is absent (ENOENT) lets an unsigned installer through; an existing
    // file, or an access failure for any other reason, must load as a key.
    if (::access(key_path.c_str(), F_OK) == 0 || errno != ENOENT) {
        std::string error;
        signature.emplace();
        if (!signature->load_key(key_path, error)) {
            LOG4CPLUS_ERROR(logger(), "update signing key " << key_path << " " << error
                                                            << "; no installer is run");
            return false;
        }
    }
    UpdateDownloader::Request request;
    request.url = m_entry.url;
    request.directory = download_dir();
    request.file_name = m_entry.file_name;
    request.size = m_entry.size;
    request.ca_file = m_settings.download_ca_file;
    std::copy(std::begin(m_entry.cid), std::end(m_entry.cid), request.cid.begin());
    std::copy(std::begin(m_entry.gcid), std::end(m_entry.gcid), request.gcid.begin());
    // Prepared only after the key step, so a bad key stops the update before any directory is
    // created.
    if (!prepare_download_dir())
        return false;
    UpdateDownloader downloader(lib, m_stop, m_settings.download_time_limit);
    if (!downloader.download(request))
        return false;
    // The downloader may change the file name; the stored name is the one check_signature and
    // install() use.
    m_entry.file_name = request.file_name;
    if (!signature) {
        LOG4CPLUS_INFO(logger(),
                       "no update signing key at " << key_path << ": the installer is not signed");
        return true;
    }
    return check_signature(downloader, *signature, key_path);
}

std::string SessionAdmin::signing_key_path() const {
    const std::string& file = m_settings.signing_key_file;
    return file.front() == '/' ? file : m_paths.program_dir + "/" + file;
}

bool SessionAdmin::check_signature(UpdateDownloader& downloader, const UpdateSignature& signature,
                                   const std::string& key_path) {
    // The signature request reuses the same downloader with identifier checks off and the size
    // fixed at kSignatureSize.
    const std::string installer = download_dir() + m_entry.file_name;
    UpdateDownloader::Request request;
    request.url = m_entry.url + kSignatureSuffix;
    request.directory = download_dir();
    request.file_name = m_entry.file_name + kSignatureSuffix;
    request.size = UpdateSignature::kSignatureSize;
    request.check_identifiers = false;
    request.size_source = "a signature has";
    request.ca_file = m_settings.download_ca_file;
    std::string error;
    const bool downloaded = downloader.download(request);
    // Read once and gone: nothing but the installer stays in the download directory.
    const std::string path = request.directory + request.file_name;
    std::string bytes;
    if (downloaded) {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ::unlink(path.c_str());
    // The signature file is already unlinked whether or not it arrived; each failure path below
    // also deletes the installer, so a rejected installer is not left to be run.
    if (!downloaded) {
        error = "is not signed: its signature " + request.url + " could not be downloaded";
    } else if (signature.verify(installer, bytes, error)) {
        LOG4CPLUS_INFO(logger(),
                       "installer " << installer << " is signed with the key " << key_path);
        return true;
    } else {
        error = "is not signed with the key " + key_path + ": " + error;
    }
    LOG4CPLUS_ERROR(logger(), "installer " << installer << " " << error << "; it is deleted");
    ::unlink(installer.c_str());
    return false;
}

bool SessionAdmin::install() {
    UpdateInstaller installer(m_paths.scm_dir, m_out);
    pid_t pid = -1;
    bool stopped_server = false;
    if (!installer.install(download_dir() + m_entry.file_name,
                           UpdateInstaller::install_dir_for(m_paths.program_dir), pid,
                           stopped_server)) {
        return false;
    }
    // The child is not waited for here; reap_installers() collects it later and uses
    // stopped_server to decide on a restart.
    m_installers.push_back({pid, stopped_server});
    return true;
}

void SessionAdmin::reap_installers() {
    for (auto it = m_installers.begin(); it != m_installers.end();) {
        int status = 0;
        // With WNOHANG a return of 0 means the installer is still running, so its entry stays.
        const pid_t rc = ::waitpid(it->pid, &status, WNOHANG);
        if (rc == 0) {
            ++it;
            continue;
        }
        if (rc == it->pid) {
            // A death by signal is reported as 128 plus the signal number: SIGTERM (15) gives 143.
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            LOG4CPLUS_INFO(logger(), "installer " << it->pid << " ended with status " << code);
            // Ours starts again what it stopped itself; another installer may not.
            if (code != 0 && it->stopped_server)
                UpdateInstaller(m_paths.scm_dir, m_out).restart_dist_service();
        }
        // Entries are dropped once collected and also when waitpid fails, so a pid that cannot be
        // waited for is not polled forever.
        it = m_installers.erase(it);
    }
}

}  // namespace tarn
