#pragma once
// The service control manager of this system: installed services, their configuration and
// their last reported status, kept as small files under one state directory.
//
// Layout under the state directory ($TARN_SCM_DIR, default /var/lib/tarn/scm):
//     <name>/service.conf     configuration, key=value, written once by create_service
//     <name>/status           last status report, replaced atomically on every report
//     <name>/delete_pending   present when the service was deleted while it ran
//
// Operations return 0 on success or the Windows error number that operators and the command
// messages know (1056, 1060, 1062, 1073, 1078, ...).
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace tarn {

// Service states.
constexpr uint32_t kServiceStopped = 1;
constexpr uint32_t kServiceStartPending = 2;
constexpr uint32_t kServiceStopPending = 3;
constexpr uint32_t kServiceRunning = 4;
constexpr uint32_t kServiceContinuePending = 5;
constexpr uint32_t kServicePausePending = 6;
constexpr uint32_t kServicePaused = 7;

// Controls and the accepted-controls bits.
constexpr uint32_t kServiceControlStop = 1;
constexpr uint32_t kServiceControlPause = 2;
constexpr uint32_t kServiceControlContinue = 3;
constexpr uint32_t kServiceControlInterrogate = 4;
constexpr uint32_t kServiceControlShutdown = 5;
// Re-read the settings that may change while the service runs (SIGHUP).
constexpr uint32_t kServiceControlParamChange = 6;
constexpr uint32_t kServiceAcceptStop = 1;
constexpr uint32_t kServiceAcceptPauseContinue = 2;
constexpr uint32_t kServiceAcceptShutdown = 4;

// Configuration values.
constexpr uint32_t kServiceOwnProcess = 16;
constexpr uint32_t kServiceAutoStart = 2;
constexpr uint32_t kServiceDemandStart = 3;
constexpr uint32_t kServiceDisabled = 4;
constexpr uint32_t kServiceErrorNormal = 1;

// Error numbers.
constexpr int kErrorFileNotFound = 2;
constexpr int kErrorAccessDenied = 5;
constexpr int kErrorInvalidParameter = 87;
constexpr int kErrorInvalidName = 123;
constexpr int kErrorInvalidServiceControl = 1052;
constexpr int kErrorServiceRequestTimeout = 1053;
constexpr int kErrorServiceAlreadyRunning = 1056;
constexpr int kErrorServiceDisabled = 1058;
constexpr int kErrorServiceDoesNotExist = 1060;
constexpr int kErrorServiceCannotAcceptCtrl = 1061;
constexpr int kErrorServiceNotActive = 1062;
constexpr int kErrorFailedServiceControllerConnect = 1063;
constexpr int kErrorServiceSpecificError = 1066;
constexpr int kErrorProcessAborted = 1067;
constexpr int kErrorServiceMarkedForDelete = 1072;
constexpr int kErrorServiceExists = 1073;
constexpr int kErrorDuplicateServiceName = 1078;

// Environment of a service process started by the manager.
constexpr const char* kScmServiceEnv = "TARN_SCM_SERVICE";
constexpr const char* kScmDirEnv = "TARN_SCM_DIR";
constexpr const char* kScmDefaultDir = "/var/lib/tarn/scm";

struct ServiceConfig {
    std::string service_name;
    std::string display_name;
    std::string binary_path;  // started with no arguments
    uint32_t start_type = kServiceAutoStart;
    uint32_t error_control = kServiceErrorNormal;
    uint32_t service_type = kServiceOwnProcess;
    std::string description;
};

struct ServiceStatus {
    uint32_t service_type = kServiceOwnProcess;
    uint32_t current_state = kServiceStopped;
    uint32_t controls_accepted = 0;
    uint32_t win32_exit_code = 0;
    uint32_t service_specific_exit_code = 0;
    uint32_t check_point = 0;
    uint32_t wait_hint = 0;
    pid_t pid = 0;  // 0 when no process is recorded
};

class ServiceManager {
public:
    // $TARN_SCM_DIR when set and not empty, else /var/lib/tarn/scm.
    static std::string default_dir();

    explicit ServiceManager(std::string dir = default_dir());

    const std::string& dir() const { return m_dir; }

    // Creates the state directory when needed; kErrorAccessDenied when it cannot be created or
    // written.
    int open();

    // kErrorServiceExists when a service of that name exists (names compare without regard to
    // ASCII case), kErrorDuplicateServiceName when another service uses the display name,
    // kErrorServiceMarkedForDelete while a deleted service of that name still runs,
    // kErrorInvalidName for a name that cannot be a directory name.
    int create_service(const ServiceConfig& config);
    // kErrorServiceDoesNotExist when missing. `config` may be null.
    int open_service(const std::string& name, ServiceConfig* config = nullptr);
    int set_description(const std::string& name, const std::string& description);
    // Removes the service; a running one is marked and goes when it stops.
    int delete_service(const std::string& name);

    // Spawns the binary with no arguments in a new session, standard streams on /dev/null, the
    // binary's directory current and TARN_SCM_SERVICE set. On success the status is
    // START_PENDING with the new process id. kErrorServiceAlreadyRunning when it runs.
    int start_service(const std::string& name);
    // Stop and shutdown send SIGTERM; interrogate only reads the status. `status` receives the
    // status as it was when the control was sent. kErrorServiceNotActive when not running,
    // kErrorServiceCannotAcceptCtrl when the service does not accept the control now.
    int control_service(const std::string& name, uint32_t control, ServiceStatus& status);
    // A recorded process that no longer exists reads as STOPPED.
    int query_status(const std::string& name, ServiceStatus& status);

    // Service side: records a status report of the named service. A STOPPED report of a
    // service marked for deletion removes its directory. Returns 0 or an errno value.
    int record_status(const std::string& name, const ServiceStatus& status);

private:
    // Directory of the service, matched exactly first and then without regard to case; empty
    // when missing.
    std::string find_service(const std::string& name) const;
    bool read_config(const std::string& service_dir, ServiceConfig& config) const;
    int write_config(const std::string& service_dir, const ServiceConfig& config) const;
    // Reads the status file and checks the recorded process; `alive` is true when the process
    // still exists. A service marked for deletion whose process has gone is removed here.
    void read_status(const std::string& service_dir, ServiceStatus& status, bool& alive) const;
    static bool is_active(const ServiceStatus& status, bool alive);

    std::string m_dir;
};

}  // namespace tarn
