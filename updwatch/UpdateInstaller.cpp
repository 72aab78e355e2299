/*
 * Stops the distribution server's service through ServiceManager and spawns the installer
 * detached, with the restart variable set, so that it outlives this service. install runs
 * stop_dist_service first, hands its outcome to spawn for the environment, and calls
 * restart_dist_service when the start fails. restart_dist_service acts only on a server that is
 * stopped. Each method builds its own ServiceManager from m_scm_dir; across calls only the
 * stop-wait timing is kept.
 */
#include "updwatch/UpdateInstaller.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <thread>
#include <vector>

#include "common/Logging.h"
#include "platform/ServiceManager.h"

extern char** environ;

TARN_CLASS_LOGGER(SessionAdmin)

namespace tarn {

UpdateInstaller::UpdateInstaller(std::string scm_dir, std::ostream& out)
    : m_scm_dir(std::move(scm_dir)), m_out(out) {}

// Strips trailing slashes but keeps a lone "/", then cuts at the last slash. "/opt/tarn/bin/"
// gives "/opt/tarn", while "/bin", "bin" and "/" all end empty and give "/".
std::string UpdateInstaller::install_dir_for(const std::string& program_dir) {
    std::string dir = program_dir;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    const size_t slash = dir.find_last_of('/');
    dir.resize(slash == std::string::npos ? 0 : slash);
    return dir.empty() ? std::string("/") : dir;
}

bool UpdateInstaller::stop_dist_service() {
    ServiceManager scm(m_scm_dir);
    ServiceStatus status;
    int rc = scm.open();
    if (rc == 0)
        rc = scm.open_service(kDistServiceName);
    if (rc == 0)
        rc = scm.query_status(kDistServiceName, status);
    // A failure in any of the three steps ends here, before the state is looked at, and counts as
    // not stopped.
    if (rc != 0) {
        LOG4CPLUS_WARN(logger(), "can not query service " << kDistServiceName << ", error " << rc);
        return false;
    }
    // A stop already under way was asked for by someone else, before the update began.
    if (status.current_state == kServiceRunning) {
        rc = scm.control_service(kDistServiceName, kServiceControlStop, status);
        if (rc != 0) {
            LOG4CPLUS_WARN(logger(),
                           "can not stop service " << kDistServiceName << ", error " << rc);
            return false;
        }
    } else if (status.current_state != kServiceStopPending) {
        return false;
    }
    const bool stopped_here = status.current_state == kServiceRunning;
    LOG4CPLUS_INFO(logger(), "stopping service " << kDistServiceName);
    // With the defaults this waits at most 130 polls of 500 ms, about 65 s. A failed status query
    // ends the wait as if the server had stopped.
    for (int poll = 0; poll < m_stop_polls; ++poll) {
        std::this_thread::sleep_for(m_stop_poll_interval);
        if (scm.query_status(kDistServiceName, status) != 0 ||
            status.current_state == kServiceStopped) {
            return stopped_here;
        }
    }
    LOG4CPLUS_WARN(logger(), "service " << kDistServiceName << " has not stopped");
    return stopped_here;
}

void UpdateInstaller::restart_dist_service() {
    ServiceManager scm(m_scm_dir);
    ServiceStatus status;
    // A failed query, or a server in any state but stopped (one that is starting included), is
    // left alone.
    if (scm.query_status(kDistServiceName, status) != 0 ||
        status.current_state != kServiceStopped) {
        return;
    }
    LOG4CPLUS_WARN(logger(), "starting service " << kDistServiceName
                                                 << " again, which was stopped for the update");
    const int rc = scm.start_service(kDistServiceName);
    if (rc != 0 && rc != kErrorServiceAlreadyRunning) {
        LOG4CPLUS_ERROR(logger(), "can not start service " << kDistServiceName << ", error " << rc);
    }
}

int UpdateInstaller::spawn(const std::string& installer_path, const std::string& install_dir,
                           bool stopped_server, pid_t& pid) {
    // Downloads arrive without execute permission.
    if (::chmod(installer_path.c_str(), S_IRWXU) != 0)
        return errno;
    std::string silent = "/S";
    std::string target = "/D=" + install_dir;
    std::string program = installer_path;
    // posix_spawn takes non-const char*, hence the local copies; their buffers back argv and env
    // until the call returns.
    std::vector<char*> argv = {program.data(), silent.data(), target.data(), nullptr};
    // This service's environment, with the services stopped for the installer named in it.
    const std::string restart_prefix = std::string(kRestartEnv) + "=";
    std::string restart = restart_prefix + (stopped_server ? "distnode" : "");
    std::vector<char*> env;
    // Every inherited entry of the restart variable is dropped, so the child sees exactly one,
    // naming distnode or empty.
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, restart_prefix.c_str(), restart_prefix.size()) != 0)
            env.push_back(*e);
    }
    env.push_back(restart.data());
    env.push_back(nullptr);

    // The installer starts clean: no signal blocked or ignored that this service blocks or
    // ignores, and in a session of its own, so that stopping this service (which the installer
    // does itself) does not take it along.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGCHLD, SIGPIPE, SIGTERM, SIGINT, SIGHUP})
        sigaddset(&defaults, sig);
    // Ignored dispositions survive exec, which is why SIGPIPE, ignored in main, must be reset
    // here. The flags below make both attributes take effect.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    // Nothing of this service (log files, sockets) is handed to the installer but the standard
    // streams.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc;
}

bool UpdateInstaller::install(const std::string& installer_path, const std::string& install_dir,
                              pid_t& pid, bool& stopped_server) {
    pid = -1;
    stopped_server = stop_dist_service();
    int rc = 0;
    // Seven is the length of " /S /D=", so a directory of 1017 bytes or more is refused without a
    // spawn. The server, already stopped, is then started again below.
    if (install_dir.size() + 7 >= kCommandLineLimit) {
        LOG4CPLUS_WARN(logger(), "installation directory " << install_dir << " is too long");
    } else {
        LOG4CPLUS_INFO(logger(), "start " << installer_path << " /S /D=" << install_dir);
        rc = spawn(installer_path, install_dir, stopped_server, pid);
        if (rc == 0)
            return true;
        m_out << "Errno: " << rc << "\n";
    }
    // Reached on either failure. The server is started again only if this call stopped it.
    m_out << "No ok!\n" << std::flush;
    if (stopped_server)
        restart_dist_service();
    return false;
}

}  // namespace tarn
