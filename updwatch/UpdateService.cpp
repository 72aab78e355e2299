/*
 * Runs the update monitor as a service. service_main registers control_handler, then starts a
 * ComponentList whose steps report start-pending check points, set up logging, build the
 * SessionAdmin and report running. It then runs the loop on the calling thread. The handler and
 * report share g_context and g_current_state. A stop or shutdown resets g_stop_event, which the
 * SessionAdmin was given.
 */
#include "updwatch/UpdateService.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/ComponentList.h"
#include "common/Logging.h"
#include "common/PeerId.h"
#include "updwatch/SessionAdmin.h"
#include "updwatch/StopEvent.h"
#include "updwatch/UpdConfig.h"
#include "updwatch/UpdateSettings.h"

TARN_CLASS_LOGGER(SessionAdmin)

namespace tarn {
namespace {

constexpr uint32_t kWaitHintMs = 5000;
constexpr uint32_t kRunningControls =
    kServiceAcceptStop | kServiceAcceptPauseContinue | kServiceAcceptShutdown;

ServiceContext* g_context = nullptr;  // set by service_main before the handler is registered
std::atomic<uint32_t> g_current_state{kServiceStopped};
StopEvent g_stop_event;  // signalled until a stop control arrives

std::string program_dir() {
    char path[4096];
    // The link target is not NUL-terminated and may be cut at 4095 bytes. With no link the current
    // directory is used, and a target of "/updwatch" gives "/".
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    std::string dir(path, static_cast<size_t>(n));
    const size_t slash = dir.find_last_of('/');
    return slash == std::string::npos ? "." : dir.substr(0, slash == 0 ? 1 : slash);
}

// False when the status could not be recorded; the service main then ends.
bool report(uint32_t state, uint32_t check_point, uint32_t wait_hint) {
    ServiceStatus status;
    status.service_type = kServiceOwnProcess;
    status.current_state = state;
    // No control is accepted while starting. In every other state stop, pause-continue and
    // shutdown are.
    status.controls_accepted = state == kServiceStartPending ? 0 : kRunningControls;
    status.check_point = check_point;
    status.wait_hint = wait_hint;
    // The state is recorded before set_status, so a later re-report repeats it even if this one
    // failed.
    g_current_state = state;
    if (g_context->set_status(status))
        return true;
    std::cout << "terminateService !"
              << ":" << g_context->last_error() << std::endl;
    return false;
}

// The first two check points come before the logging and carry no wait hint.
bool report_check_point(uint32_t check_point) {
    return report(kServiceStartPending, check_point, check_point < 3 ? 0 : kWaitHintMs);
}

ComponentList::Component step(std::string name, std::vector<uint32_t> check_points,
                              std::function<void()> start) {
    ComponentList::Component c;
    c.name = std::move(name);
    c.check_points = std::move(check_points);
    // Wraps a start that cannot fail so that the list sees true.
    c.start = [start = std::move(start)] {
        start();
        return true;
    };
    return c;
}

ComponentList::Component running() {
    ComponentList::Component c;
    c.name = "running";
    // A failed RUNNING report makes root.start fail, so service_main returns without running the
    // loop.
    c.start = [] { return report(kServiceRunning, 0, 0); };
    return c;
}

UpdateSettings read_settings(UpdConfig& config) {
    // A missing or unreadable file is not fatal: from_config then falls back to the defaults it is
    // given.
    if (!config.load(kUpdateConfigPath)) {
        LOG4CPLUS_WARN(logger(), "can not read " << kUpdateConfigPath << ", using the defaults");
    }
    return UpdateSettings::from_config(config);
}

SessionAdmin::Paths paths_under(const std::string& dir) {
    SessionAdmin::Paths paths;
    paths.program_dir = dir;
    paths.state_dir = SessionAdmin::state_dir_for(dir);
    paths.scm_dir = ServiceManager::default_dir();
    return paths;
}

}  // namespace

void UpdateService::control_handler(uint32_t control) {
    if (control == kServiceControlStop || control == kServiceControlShutdown) {
        report(kServiceStopPending, 1, kWaitHintMs);
        LOG4CPLUS_INFO(logger(), "Request stop called!");
        g_stop_event.reset();
        return;
    }
    // Every other control changes nothing and only repeats the last state, with no check point or
    // wait hint.
    report(g_current_state, 0, 0);
}

void UpdateService::service_main(ServiceContext& context) {
    g_context = &context;
    const std::string dir = program_dir();
    // A failed chdir is only reported. The relative ../conf paths then resolve against whatever
    // directory was current.
    if (::chdir(dir.c_str()) != 0)
        std::fprintf(stderr, "cannot change into %s\n", dir.c_str());
    if (!context.register_control_handler(kUpdateServiceName, control_handler)) {
        std::cout << "terminateService !"
                  << ":" << context.last_error() << std::endl;
        return;
    }
    // What the process has one of; the update loop is built over them.
    UpdConfig config;
    PeerIdCache peer_ids;
    std::optional<SessionAdmin> admin;
    // The update loop runs on this thread and nothing else is started, so nothing needs a stop.
    ComponentList root(report_check_point, nullptr, {});
    root.add(step("logging", {1, 2}, [] { init_logging(kUpdateLoggingPath); }))
        .add(step("update loop", {3},
                  [&] {
                      admin.emplace(read_settings(config), paths_under(dir), g_stop_event, peer_ids,
                                    std::cout);
                  }))
        .add(running());
    // A failed step can leave admin empty, so returning here keeps admin->run from being reached.
    if (!root.start())
        return;
    admin->run();
    // If the stop-pending report fails, STOPPED is never reported.
    if (!report(kServiceStopPending, 0, kWaitHintMs))
        return;
    report(kServiceStopped, 0, 0);
}

}  // namespace tarn
