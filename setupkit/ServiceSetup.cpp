/*
 * Installs, starts, stops and removes one of two fixed services through ServiceManager, opening a
 * new manager connection on each call. Each failure sets the thread's last error to the manager's
 * code and shows the matching message from the service's table, unless that entry is null, and
 * then returns a negative code for the step that failed. Start and stop poll the service's status
 * at the program's intervals. The two singletons differ in their names, their message tables and
 * the result remove gives for a missing service.
 */
#include "setupkit/ServiceSetup.h"

#include <unistd.h>

#include <thread>
#include <vector>

#include "setupkit/MessageBox.h"

namespace tarn {
namespace {

constexpr const char* kCaptionInstall = "安装";
constexpr const char* kCaptionStart = "启动";
constexpr const char* kCaptionStop = "停止";
constexpr const char* kCaptionRemove = "卸载";

// A stopped service is given this long to let go of its files before the installer replaces
// them.
constexpr std::chrono::milliseconds kSettleAfterStop{1000};

// Initialised by position, so the order must follow the fields of ServiceSetupMessages.
const ServiceSetupMessages kMainMessages = {
    "Tarn发行服务安装失败，打开SCM失败！",
    "Tarn发行服务安装失败，已经存在相同名字服务！",
    "Tarn发行服务安装失败！",
    "Tarn发行服务已经存在！",
    "Tarn发行服务启动失败，打开SCM失败！",
    "Tarn发行服务启动失败，打开服务失败！",
    "Tarn发行服务正在运行！",
    "Tarn发行服务启动失败！",
    "Tarn发行服务启动失败，查询服务状态失败！",
    "Tarn发行服务启动超时！",
    "Tarn发行服务停止失败，打开SCM失败！",
    "Tarn发行服务停止失败，打开服务失败！",
    "Tarn发行服务停止失败，查询服务状态失败！",
    "Tarn发行服务停止失败！",
    "Tarn发行服务停止失败，超时！",
    "Tarn发行服务卸载失败，打开SCM失败！",
    "Tarn发行服务卸载失败，打开服务失败！",
    "Tarn发行服务卸载失败！",
};

// The null entry shows no box: fail only sets the last error for that case.
const ServiceSetupMessages kUpdateMessages = {
    "Tarn发行升级服务安装失败，打开SCM失败！",
    "Tarn发行升级服务安装失败，已经存在相同名字服务！",
    "Tarn发行升级服务安装失败！",
    "Tarn发行升级服务已经存在！",
    "Tarn发行升级服务启动失败，打开SCM失败！",
    "Tarn发行升级服务启动失败，打开服务失败！",
    nullptr,
    "Tarn发行升级服务启动失败！",
    "Tarn发行升级服务启动失败，查询服务状态失败！",
    "Tarn发行升级服务启动失败，超时！",
    "Tarn发行升级服务停止失败，打开SCM失败！",
    "Tarn发行升级服务停止失败，打开服务失败！",
    "Tarn发行升级服务停止失败，查询服务状态失败！",
    "Tarn发行升级服务停止失败！",
    "Tarn发行升级服务停止失败，超时！",
    "Tarn发行升级服务卸载失败，打开SCM失败！",
    "Tarn发行升级服务卸载失败，打开服务失败！",
    "Tarn发行升级服务卸载失败！",
};

// Every other ServiceProgram field, such as scm_dir and the poll counts and intervals, keeps its
// default.
ServiceProgram make_program(const char* name, const char* display_name, const char* description) {
    ServiceProgram program;
    program.service_name = name;
    program.display_name = display_name;
    program.description = description;
    return program;
}

// The path as the manager will start it. Installers written for the other separator pass
// '\\'; a relative path would otherwise be resolved against whatever directory the manager's
// caller has when the service starts.
std::string service_binary_path(const char* given) {
    std::string path = given;
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
    // Needs a non-empty path; install rejects empty ones before calling. "bin\\svc" run from
    // /opt/x becomes "/opt/x/bin/svc". If getcwd fails, the path stays relative.
    if (path.front() != '/') {
        std::vector<char> cwd(4096);
        if (::getcwd(cwd.data(), cwd.size()) != nullptr)
            path = std::string(cwd.data()) + "/" + path;
    }
    return path;
}

}  // namespace

ServiceSetup::ServiceSetup(const ServiceProgram& program, const ServiceSetupMessages& messages,
                           int missing_on_remove)
    : m_program(program), m_messages(messages), m_missing_on_remove(missing_on_remove) {}

// Built on first use. When the service is missing, remove returns 0 for this one and -1 for the
// update service.
ServiceSetup& ServiceSetup::main_service() {
    static ServiceSetup setup(
        make_program("TarnDistServer", "Tarn Accelerate Service", "Tarn发行服务"), kMainMessages,
        0);
    return setup;
}

ServiceSetup& ServiceSetup::update_service() {
    static ServiceSetup setup(
        make_program("TarnDistServerUpdate", "Tarn Accelerate Service Update", "Tarn发行升级服务"),
        kUpdateMessages, -1);
    return setup;
}

ServiceManager ServiceSetup::manager() const {
    // An empty scm_dir means the manager's default directory.
    return ServiceManager(m_program.scm_dir.empty() ? ServiceManager::default_dir()
                                                    : m_program.scm_dir);
}

void ServiceSetup::fail(const char* text, const char* caption, int error) const {
    set_last_error(error);
    if (text != nullptr)
        MessageBox::show_error(text, caption);
}

// Returns -1 when the manager cannot be opened. That is checked before the path, so a bad path
// with no manager still gives -1. Returns -4 for an empty path or any other create failure, -2 for
// a duplicate name, and 0 when created. The result of setting the description is ignored.
int ServiceSetup::install(const char* binary_path) {
    ServiceManager scm = manager();
    int rc = scm.open();
    if (rc != 0) {
        fail(m_messages.install_open_scm, kCaptionInstall, rc);
        return -1;
    }
    if (binary_path == nullptr || *binary_path == '\0') {
        fail(m_messages.install_failed, kCaptionInstall, kErrorInvalidParameter);
        return -4;
    }
    ServiceConfig config;
    config.service_name = m_program.service_name;
    config.display_name = m_program.display_name;
    config.binary_path = service_binary_path(binary_path);
    config.service_type = kServiceOwnProcess;
    config.start_type = kServiceAutoStart;
    config.error_control = kServiceErrorNormal;
    rc = scm.create_service(config);
    if (rc == 0) {
        scm.set_description(m_program.service_name, m_program.description);
        set_last_error(0);
        return 0;
    }
    if (rc == kErrorDuplicateServiceName) {
        fail(m_messages.install_duplicate_name, kCaptionInstall, rc);
        return -2;
    }
    if (rc != kErrorServiceExists) {
        fail(m_messages.install_failed, kCaptionInstall, rc);
        return -4;
    }
    // An existing service counts as success: 0 is returned, yet its box is shown and the last
    // error keeps the manager's code.
    fail(m_messages.install_exists, kCaptionInstall, rc);
    return 0;
}

// 0 when the service runs or was already running. -1 to -4 for the steps before waiting, -6 when
// the service stops or a query fails while waiting, -10 on time-out. A start_polls of 3 allows
// three sleeps and four status reads before the time-out.
int ServiceSetup::start() {
    const std::string& name = m_program.service_name;
    ServiceManager scm = manager();
    int rc = scm.open();
    if (rc != 0) {
        fail(m_messages.start_open_scm, kCaptionStart, rc);
        return -1;
    }
    rc = scm.open_service(name);
    if (rc != 0) {
        fail(m_messages.start_open_service, kCaptionStart, rc);
        return -2;
    }
    rc = scm.start_service(name);
    if (rc == kErrorServiceAlreadyRunning) {
        fail(m_messages.start_running, kCaptionStart, rc);
        return 0;
    }
    if (rc != 0) {
        fail(m_messages.start_failed, kCaptionStart, rc);
        return -3;
    }
    ServiceStatus status;
    rc = scm.query_status(name, status);
    if (rc != 0) {
        fail(m_messages.start_query, kCaptionStart, rc);
        return -4;
    }
    for (int polls = 0; status.current_state != kServiceRunning; ++polls) {
        // A service that stopped during its start-up will never run; waiting out the whole
        // limit would only hide its exit code behind a time-out minutes later.
        if (status.current_state == kServiceStopped) {
            fail(m_messages.start_failed, kCaptionStart,
                 status.win32_exit_code != 0 ? static_cast<int>(status.win32_exit_code)
                                             : kErrorServiceNotActive);
            return -6;
        }
        if (polls >= m_program.start_polls) {
            fail(m_messages.start_timeout, kCaptionStart, kErrorServiceRequestTimeout);
            return -10;
        }
        std::this_thread::sleep_for(m_program.start_poll_interval);
        rc = scm.query_status(name, status);
        if (rc != 0) {
            fail(m_messages.start_failed, kCaptionStart, rc);
            return -6;
        }
    }
    set_last_error(0);
    return 0;
}

// Reached at once, with no sleep, when the state is already stopped. Otherwise it allows
// stop_polls + 1 sleeps: with stop_polls 2 it sleeps and queries three times before Timeout. It
// sets the last error but shows no box; stop shows it.
ServiceSetup::Wait ServiceSetup::wait_for_stop(ServiceManager& scm, uint32_t state) {
    for (int polls = 0; state != kServiceStopped; ++polls) {
        if (polls > m_program.stop_polls) {
            set_last_error(kErrorServiceRequestTimeout);
            return Wait::Timeout;
        }
        std::this_thread::sleep_for(m_program.stop_poll_interval);
        ServiceStatus status;
        int rc = scm.query_status(m_program.service_name, status);
        if (rc != 0) {
            set_last_error(rc);
            return Wait::Failed;
        }
        state = status.current_state;
    }
    return Wait::Reached;
}

int ServiceSetup::stop(bool uninstalling) {
    const std::string& name = m_program.service_name;
    ServiceManager scm = manager();
    int rc = scm.open();
    if (rc != 0) {
        fail(m_messages.stop_open_scm, kCaptionStop, rc);
        return -1;
    }
    rc = scm.open_service(name);
    if (rc != 0) {
        // A missing service shows a box only when uninstalling. An upgrade gets -2 silently, with
        // the last error set.
        fail(uninstalling ? m_messages.stop_open_service : nullptr, kCaptionStop, rc);
        return -2;
    }
    ServiceStatus status;
    rc = scm.query_status(name, status);
    if (rc != 0) {
        fail(m_messages.stop_query, kCaptionStop, rc);
        return -3;
    }
    Wait outcome = Wait::Reached;
    // Already stopping, so no second stop control is sent; the wait starts from the pending state.
    if (status.current_state == kServiceStopPending) {
        outcome = wait_for_stop(scm, status.current_state);
    } else if (status.current_state != kServiceStopped) {
        rc = scm.control_service(name, kServiceControlStop, status);
        if (rc == 0) {
            // Waits starting from the state that the stop control returned in `status`.
            outcome = wait_for_stop(scm, status.current_state);
        } else if (rc != kErrorServiceNotActive) {
            // Not active means it stopped on its own since the query: what was asked for.
            set_last_error(rc);
            outcome = Wait::Failed;
        }
    }
    if (outcome == Wait::Timeout) {
        fail(m_messages.stop_timeout, kCaptionStop, last_error());
        return -10;
    }
    if (outcome == Wait::Failed) {
        fail(m_messages.stop_failed, kCaptionStop, last_error());
        return -5;
    }
    // Also paid when the service was already stopped.
    std::this_thread::sleep_for(kSettleAfterStop);
    set_last_error(0);
    return 0;
}

// A missing service, when uninstalling, shows a box and returns -1, the same code as a manager
// that cannot be opened. Otherwise it returns m_missing_on_remove silently, with the last error
// set.
int ServiceSetup::remove(bool uninstalling) {
    const std::string& name = m_program.service_name;
    ServiceManager scm = manager();
    int rc = scm.open();
    if (rc != 0) {
        fail(m_messages.remove_open_scm, kCaptionRemove, rc);
        return -1;
    }
    rc = scm.open_service(name);
    if (rc != 0) {
        if (uninstalling) {
            fail(m_messages.remove_open_service, kCaptionRemove, rc);
            return -1;
        }
        set_last_error(rc);
        return m_missing_on_remove;
    }
    rc = scm.delete_service(name);
    if (rc != 0) {
        fail(m_messages.remove_failed, kCaptionRemove, rc);
        return -2;
    }
    set_last_error(0);
    return 0;
}

}  // namespace tarn
