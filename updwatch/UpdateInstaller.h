#pragma once
// Hands a downloaded installer the machine: stops the distribution server's service and starts
// the installer silently, as "<installer> /S /D=<installation directory>", without waiting for
// it (it replaces and restarts this program's service too). The installer learns from
// TARN_SETUP_RESTART which services were stopped for it, so that a failed update starts them
// again; this service does so itself when the installer cannot be started.
#include <sys/types.h>

#include <chrono>
#include <iosfwd>
#include <string>

namespace tarn {

class UpdateInstaller {
public:
    static constexpr const char* kDistServiceName = "TarnDistServer";
    // The command line of the installer had to fit 1024 bytes: " /S /D=" and the directory.
    static constexpr size_t kCommandLineLimit = 1024;

    // `scm_dir`: the service manager's state directory. Messages of a failed start go to `out`.
    UpdateInstaller(std::string scm_dir, std::ostream& out);

    // The directory the product is installed in: the parent of the program's directory
    // ("/opt/tarn/bin" gives "/opt/tarn"), without a trailing '/'.
    static std::string install_dir_for(const std::string& program_dir);

    // The environment variable that names the services stopped for the installer.
    static constexpr const char* kRestartEnv = "TARN_SETUP_RESTART";

    // Stops TarnDistServer and starts the installer; false (with "No ok!" written) when the
    // installer could not be started, and the server then runs again. `pid` receives the
    // installer's process, which the caller reaps; `stopped_server` tells whether this call
    // stopped the server.
    bool install(const std::string& installer_path, const std::string& install_dir, pid_t& pid,
                 bool& stopped_server);

    // Starts TarnDistServer when it is stopped, after an installer that failed.
    void restart_dist_service();

    // How long stopping the server may take: `polls` status queries `interval` apart.
    void set_stop_wait(int polls, std::chrono::milliseconds interval) {
        m_stop_polls = polls;
        m_stop_poll_interval = interval;
    }

private:
    // True when the server ran and was stopped here. Otherwise the outcome is not looked at:
    // an installer copes with a server that still runs.
    bool stop_dist_service();
    // Makes the file executable by its owner alone and spawns it; an errno value, 0 on success.
    int spawn(const std::string& installer_path, const std::string& install_dir,
              bool stopped_server, pid_t& pid);

    std::string m_scm_dir;
    std::ostream& m_out;
    int m_stop_polls = 130;
    std::chrono::milliseconds m_stop_poll_interval{500};
};

}  // namespace tarn
