#pragma once
// The update loop: once per query interval, read the installed distribution server's version,
// ask the update server (QUERYVER) what it offers, and when it offers exactly one package of
// ours with another version, download its installer, stop the server and run the installer.
#include <sys/types.h>

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "p2scommand/P2SCommandQueryVerResp.h"
#include "updwatch/UpdateSettings.h"

namespace tarn {

class FetchLib;
class PeerIdCache;
class StopEvent;
class UpdateDownloader;
class UpdateSignature;

class SessionAdmin {
public:
    static constexpr uint32_t kPackageId = 103;
    static constexpr const char* kOsName = "windows";
    static constexpr uint16_t kFetchListenPort = 5137;
    static constexpr const char* kDistProgram = "distnode";
    static constexpr int kConnectAttempts = 4;
    static constexpr int kExchangeTimeoutMs = 10000;
    // One connect to the update server waits this long at most, like the hub clients' connects,
    // so that a server that drops packets cannot hold the loop for the kernel's minutes.
    static constexpr int kConnectTimeoutMs = 3000;

    struct Paths {
        // The directory of this program: distnode and libfetchlib.so are looked for there, and
        // the installation directory is its parent.
        std::string program_dir;
        // This service's own state directory; downloads go to a private directory inside it.
        std::string state_dir;
        // The service manager's state directory.
        std::string scm_dir;
    };

    // `peer_ids` gives the peer id sent with each query; `out` receives what the installer
    // start writes to the standard output.
    SessionAdmin(UpdateSettings settings, Paths paths, StopEvent& stop, PeerIdCache& peer_ids,
                 std::ostream& out);
    ~SessionAdmin();
    SessionAdmin(const SessionAdmin&) = delete;
    SessionAdmin& operator=(const SessionAdmin&) = delete;

    // Runs until the stop event is reset. The first query comes one interval after the start.
    void run();
    // One query cycle, from loading the download library to releasing it.
    void run_cycle();

    // $STATE_DIRECTORY (its first entry) when the service manager gives one, else var/updwatch
    // in the installation directory that holds `program_dir`.
    static std::string state_dir_for(const std::string& program_dir);
    // The private directory downloads go to, ending in '/'.
    std::string download_dir() const;

    // What the last cycle saw.
    const std::string& installed_version() const { return m_installed_version; }
    const std::string& offered_version() const { return m_offered_version; }
    const P2SCommandQueryVerResp::Entry& entry() const { return m_entry; }

private:
    // No response (with `error` set) when the server cannot be reached or answers nothing
    // usable.
    std::unique_ptr<P2SCommandQueryVerResp> send_query(int& error);
    // Downloads the installer and, when an update signing key is installed, its signature;
    // true when the installer may be run.
    bool download(FetchLib& lib);
    // The update signing key's file, made absolute.
    std::string signing_key_path() const;
    // Downloads the installer's signature and checks it; a failure deletes the installer and
    // logs at error level why.
    bool check_signature(UpdateDownloader& downloader, const UpdateSignature& signature,
                         const std::string& key_path);
    bool install();
    // Creates the state and download directories, owned by this user alone; false when they
    // cannot be had.
    bool prepare_download_dir();
    // A connected socket, or -1 with `error` set; gives up after kConnectTimeoutMs and as soon as
    // the service is asked to stop.
    int connect_bounded(int& error);
    // Collects installers that have ended; after one that failed, starts the server again if it
    // was stopped for that installer and is still stopped.
    void reap_installers();

    const UpdateSettings m_settings;
    const Paths m_paths;
    StopEvent& m_stop;
    PeerIdCache& m_peer_ids;
    std::ostream& m_out;

    // Only the loop's thread touches the state below.
    std::string m_installed_version;
    std::string m_offered_version;
    P2SCommandQueryVerResp::Entry m_entry;
    struct Installer {
        pid_t pid;
        bool stopped_server;
    };
    std::vector<Installer> m_installers;
};

}  // namespace tarn
