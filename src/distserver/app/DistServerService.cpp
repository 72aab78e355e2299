#include "distserver/app/DistServerService.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/ComponentList.h"
#include "common/ConfigReader.h"
#include "common/Logging.h"
#include "distserver/app/CatalogueStartup.h"
#include "distserver/app/DistServerApp.h"
#include "distserver/app/EventHandlerTable.h"
#include "distserver/app/SettingsReload.h"
#include "distserver/app/StartupProgress.h"
#include "distserver/event/TimeUpdateHandler.h"
#include "distserver/hub/HubReporting.h"
#include "distserver/hub/MovieUnionClient.h"
#include "distserver/hub/StatHub.h"
#include "distserver/upload/UploadService.h"
#include "platform/ServiceManager.h"
#include "platform/SystemdNotifier.h"

TARN_CLASS_LOGGER(DistServerService)

namespace tarn {

namespace {

constexpr uint32_t kWaitHintMs = 5000;
// How often a long start-up tells the service manager how far it is, and how much more time
// each step forward gives it (the unit's TimeoutStartSec is the time to the first one).
constexpr std::chrono::seconds kProgressPeriod{2};
constexpr std::chrono::seconds kProgressExtension{90};

ServiceContext* g_context = nullptr;  // set once by ServiceMain before the first report
std::atomic<uint32_t> g_current_state{kServiceStopped};
// The loop's server, asked to leave its loop by the control handler on the dispatcher thread.
// The lock is held through that use, so the service entry can take the server away before the
// application that owns it is destroyed.
std::mutex g_event_server_lock;
// Set by the control handler on SIGHUP, taken by the main thread's settings reload timer.
std::atomic<bool> g_reload_requested{false};
IOEventServer* g_event_server = nullptr;  // guarded by g_event_server_lock

void set_loop_server(IOEventServer* server) {
    std::lock_guard<std::mutex> hold(g_event_server_lock);
    g_event_server = server;
}

// Takes the loop's server away from the control handler when the service entry returns.
struct LoopServerRelease {
    LoopServerRelease() = default;
    LoopServerRelease(const LoopServerRelease&) = delete;
    LoopServerRelease& operator=(const LoopServerRelease&) = delete;
    ~LoopServerRelease() { set_loop_server(nullptr); }
};

// Tells the movie registry this server is on (or off) when it has an identity there.
void notice_service(const DistServerApp& app, bool on) {
    const char* what = on ? "notice_service_on" : "notice_service_off";
    const std::string& key = app.catalogue_settings().server_id_key;
    if (key.empty()) {
        LOG4CPLUS_WARN(logger(), "server id key is null so can not " << what);
        return;
    }
    const MovieUnionClient& client = app.movie_registry();
    const int ret = on ? client.notice_service_on(key) : client.notice_service_off(key);
    LOG4CPLUS_DEBUG(logger(), "server id key:" << key << "," << what << " ret:" << ret);
}

using Component = ComponentList::Component;

// The stages of the written stop order. Every worker's stop event is set in the first, in start
// order; each "stoped N" line opens the stage of what is waited for after it. The statistics
// sender goes last: it still sends what the statistics handlers gave it before they ended, and
// drops the rest when its server does not answer.
enum StopStage : size_t {
    kSignalWorkers,
    kStoped1,
    kStoped2,
    kStoped3,
    kStoped4,
    kStoped5,
    kStoped6,
    kStoped7,
    kStatistics,
    kStoped8,
    kStopStages
};

// Shutdown comes only after RUNNING, so the application is built by then.
std::vector<ComponentList::Step> stop_stage_openings(const std::optional<DistServerApp>& app) {
    std::vector<ComponentList::Step> openings(kStopStages);
    openings[kSignalWorkers] = [&app] {
        SystemdNotifier::stopping();
        if (app) {
            notice_service(*app, false);
        }
        LOG4CPLUS_DEBUG(logger(), "try to stop TarnDistServer step 1....:");
        g_current_state = kServiceStopPending;
        send_status_to_scm(kServiceStopPending, 0, 0, 0, kWaitHintMs);
    };
    openings[kStoped1] = [] {
        LOG4CPLUS_DEBUG(logger(), "try to stop TarnDistServer step 2 ....:");
        send_status_to_scm(kServiceStopPending, 0, 0, 1, kWaitHintMs);
        LOG4CPLUS_WARN(logger(), "stoped 1");
    };
    for (size_t stage = kStoped2; stage <= kStoped7; ++stage) {
        openings[stage] = [stage] { LOG4CPLUS_WARN(logger(), "stoped " << stage); };
    }
    openings[kStoped8] = [] {
        LOG4CPLUS_WARN(logger(), "stoped 8");
        LOG4CPLUS_DEBUG(logger(), "try to stop TarnDistServer step 3 ....:");
        send_status_to_scm(kServiceStopPending, 0, 0, 2, kWaitHintMs);
        LOG4CPLUS_WARN(logger(), "stoped 9");
    };
    return openings;
}

using Place = ComponentList::Place;

// An entry with nothing to stop; `failed` tells of its failure.
Component step(std::string name, std::vector<uint32_t> check_points, std::function<bool()> start,
               ComponentList::Step failed = {}) {
    Component c;
    c.name = std::move(name);
    c.check_points = std::move(check_points);
    c.start = std::move(start);
    c.start_failed = std::move(failed);
    return c;
}

ComponentList::Step fails_with(const char* message, uint32_t code) {
    return [message, code] {
        std::fprintf(stderr, "%s\n", message);
        std::fflush(stderr);
        terminateService(code, true);
    };
}

bool report_check_point(uint32_t check_point) {
    return send_status_to_scm(kServiceStartPending, 0, 0, check_point, kWaitHintMs);
}

// A worker that does not run would leave what it serves waiting for good.
void worker_failed(const Component& component) {
    LOG4CPLUS_ERROR(logger(), "failed to start the " << component.name << ".");
    fails_with("failed to start a worker thread.", kExitWorkerThread)();
}

void terminate_with_last_error() {
    terminateService(static_cast<uint32_t>(g_context->last_error()), false);
}

bool report_running() {
    g_current_state = kServiceRunning;
    return send_status_to_scm(kServiceRunning, 0, 0, 0, 0);
}

void start_update_service() {
    ServiceManager scm;
    int rc = scm.open();
    if (rc != 0) {
        LOG4CPLUS_WARN(logger(), "OpenSCManager() error" << rc);
        return;
    }
    LOG4CPLUS_DEBUG(logger(), "OpenSCManager() success");
    rc = scm.open_service(kUpdateServiceName);
    if (rc != 0) {
        LOG4CPLUS_WARN(logger(), "OpenService " << kUpdateServiceName << " ,error:" << rc);
        return;
    }
    LOG4CPLUS_DEBUG(logger(), "OpenService " << kUpdateServiceName << " success.");
    rc = scm.start_service(kUpdateServiceName);
    if (rc == 0) {
        LOG4CPLUS_DEBUG(logger(), "StartService " << kUpdateServiceName << " success");
    } else if (rc == kErrorServiceAlreadyRunning) {
        LOG4CPLUS_WARN(logger(), kUpdateServiceName << " is running");
    } else {
        LOG4CPLUS_WARN(logger(), "StartService " << kUpdateServiceName << " ,error:" << rc);
    }
}

// SIGHUP re-reads the settings that may change while serving, on the main thread: the control
// handler only asks.
bool take_reload() {
    return g_reload_requested.exchange(false);
}

bool start_logging() {
    init_logging(kLoggingProperties);
    start_update_service();
    return true;
}

// The configuration is read before anything is built over it.
void add_configuration(ComponentList& list, ConfigReader& config) {
    list.add(step("logging", {1, 2}, start_logging))
        .add(step(
            "configuration", {3},
            [&config] { return DistServerApp::load_config(kConfigFile, config); },
            fails_with("failed to load configuration.", kExitConfiguration)));
}

bool seed_random_numbers() {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    return true;
}

// The notification pipe and the listeners open before any worker starts: a port another
// program holds fails the start with that port's code. The monitor port is the exception its
// opening describes.
void add_sockets(ComponentList& list, DistServerApp& app) {
    list.add(step(
                 "notification pipe", {4}, [&app] { return app.create_notify_pipe(); },
                 fails_with("failed to create simupipe.", kExitNotifyPipe)))
        .add(step(
            "upload listener", {5}, [&app] { return app.init_upload_server_socket(false); },
            fails_with("failed to intialize upload server socket.", kExitUploadSocket)))
        .add(step(
            "admin listener", {6}, [&app] { return app.init_admin_server_socket(false); },
            fails_with("failed to intialize admin server socket.", kExitAdminSocket)))
        .add(step(
            "monitor listener", {}, [&app] { return app.init_c2s_server_socket(false); },
            fails_with("failed to intialize c2s server socket.", kExitC2sSocket)));
}

// A socket the event server refuses would leave its port open but never served: the start
// fails with that socket's code.
bool register_listener(DistServerApp& app, const EventHandlerTable& handlers, int fd,
                       int handler_id) {
    event_info info;
    info.timeout = 0;
    info.callback = handlers.get_event_handler(handler_id);
    if (!app.event_server().add_event(fd, EV_READ | EV_PERSIST, &info)) {
        LOG4CPLUS_ERROR(logger(), "failed to register fd " << fd << " with handler " << handler_id);
        return false;
    }
    return true;
}

// The listeners' registrations with the loop; no monitor socket means another program held
// the port at start-up and the server runs without it.
void add_listener_ports(ComponentList& list, DistServerApp& app, EventHandlerTable& handlers) {
    list.add(step(
                 "upload port", {17},
                 [&app, &handlers] {
                     return register_listener(app, handlers, app.get_upload_server_socket(),
                                              kUploadServerMonitorId);
                 },
                 fails_with("failed to register upload server socket.", kExitUploadSocket)))
        .add(step(
            "admin port", {18},
            [&app, &handlers] {
                return register_listener(app, handlers, app.get_admin_server_socket(),
                                         kAdminServerEventId);
            },
            fails_with("failed to register admin server socket.", kExitAdminSocket)))
        .add(step(
            "monitor port", {19},
            [&app, &handlers] {
                const int fd = app.get_c2s_server_socket();
                return fd < 0 || register_listener(app, handlers, fd, kMonitorServerEventId);
            },
            fails_with("failed to register c2s server socket.", kExitC2sSocket)));
}

// The main thread's handlers live until every worker has been joined.
void add_event_handlers(ComponentList& list, EventHandlerTable& handlers, Place place) {
    Component c = step("event handlers", std::move(place.check_points), {});
    c.wait = [&handlers] { handlers.release_event_handlers(); };
    c.wait_stage = place.wait_stage;
    list.add(std::move(c));
}

// The report, file status and statistics dump timers; the metrics port is not required.
bool start_status_timers(EventHandlerTable& handlers) {
    handlers.register_status_timers();
    handlers.open_metrics_port();
    return true;
}

// The workers' results: the notification pipe, and the send-file results, which the workers
// post to the loop apart from it.
bool register_notify_pipe(DistServerApp& app, const EventHandlerTable& handlers) {
    const int pipe_fd = app.get_notify_read_socket();
    const int flags = ::fcntl(pipe_fd, F_GETFL, 0);
    ::fcntl(pipe_fd, F_SETFL, flags | O_NONBLOCK);
    app.upload_service().sendfile_completions().attach(app.event_server());
    return register_listener(app, handlers, pipe_fd, kPipeResultEventId);
}

// Without a cid-list server the deleted-files reporter does not run.
void add_deleted_files_reporter(ComponentList& list, DistServerApp& app, Place place) {
    DeletedFilesReporter& reporter = app.deleted_files_reporter();
    if (!reporter.servers().empty())
        list.add(ComponentList::worker("deleted-files reporter", reporter, std::move(place)));
}

// A stop during the start-up is a clean stop: what had started is stopped by now.
void stopped_while_starting() {
    SystemdNotifier::stopping();
    LOG4CPLUS_WARN(logger(), "stopped while loading the catalogue; nothing more is started.");
    g_current_state = kServiceStopped;
    send_status_to_scm(kServiceStopped, 0, 0, 0, 0);
}

// While the catalogue loads, the service manager hears how far it is.
bool start_showing_progress(ComponentList& list, DistServerApp& app) {
    const StartupProgress progress(app.scan_progress(), kProgressPeriod, kProgressExtension);
    return list.start();
}

bool enter_service(ServiceContext& context) {
    g_context = &context;
    enter_program_directory();
    if (!context.register_control_handler(kDistServiceName, service_ctrl_handler)) {
        terminate_with_last_error();
        return false;
    }
    g_current_state = kServiceStartPending;
    return true;
}

// The catalogue is loaded and every port is served from here on, until the loop is asked to
// leave; then the written stop order.
void serve(DistServerApp& app, ComponentList& list) {
    LOG4CPLUS_INFO(logger(), kDistServiceName << " is running.");
    SystemdNotifier::ready();
    notice_service(app, true);
    app.event_server().run();
    list.shutdown();
    LOG4CPLUS_WARN(logger(), "stoped 10");
    g_current_state = kServiceStopped;
    send_status_to_scm(kServiceStopped, 0, 0, 0, 0);
}

}  // namespace

std::string enter_program_directory() {
    char path[1024];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return std::string();
    }
    const std::string program(path, static_cast<size_t>(n));
    std::string dir = program;
    const size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos) {
        return program;
    }
    dir.resize(slash == 0 ? 1 : slash);
    if (::chdir(dir.c_str()) != 0) {
        std::fprintf(stderr, "cannot change into %s\n", dir.c_str());
    }
    return program;
}

bool send_status_to_scm(uint32_t state, uint32_t win32_exit_code, uint32_t service_exit_code,
                        uint32_t check_point, uint32_t wait_hint) {
    ServiceStatus status;
    status.service_type = kServiceOwnProcess;
    status.current_state = state;
    status.controls_accepted =
        state == kServiceStartPending
            ? 0
            : kServiceAcceptStop | kServiceAcceptPauseContinue | kServiceAcceptShutdown;
    status.win32_exit_code = service_exit_code != 0 ? kErrorServiceSpecificError : win32_exit_code;
    status.service_specific_exit_code = service_exit_code;
    status.check_point = check_point;
    status.wait_hint = wait_hint;
    if (g_context == nullptr || !g_context->set_status(status)) {
        stop_service();
        return false;
    }
    return true;
}

void service_ctrl_handler(uint32_t control) {
    if (control == kServiceControlParamChange) {
        LOG4CPLUS_INFO(logger(), "reload of the settings asked for");
        g_reload_requested = true;
    }
    if (control == kServiceControlStop || control == kServiceControlShutdown) {
        g_current_state = kServiceStopPending;
        send_status_to_scm(kServiceStopPending, 0, 0, 1, kWaitHintMs);
        stop_service();
        return;
    }
    send_status_to_scm(g_current_state, 0, 0, 0, 0);
}

void stop_service() {
    std::lock_guard<std::mutex> hold(g_event_server_lock);
    if (g_event_server != nullptr) {
        g_event_server->exit_loop();
    }
}

void terminateService(uint32_t code, bool service_specific) {
    std::cout << "terminateService !:" << code << std::endl;
    g_current_state = kServiceStopped;
    if (service_specific) {
        send_status_to_scm(kServiceStopped, 0, code, 0, 0);
    } else {
        send_status_to_scm(kServiceStopped, code, 0, 0, 0);
    }
}

void ServiceMain(ServiceContext& context) {
    if (!enter_service(context))
        return;
    // Built as the start goes on (the hub side once the listeners are up, the main thread's
    // handlers once the workers run); the loop's server leaves the control handler's reach first.
    ConfigReader config;
    std::optional<DistServerApp> built;
    std::unique_ptr<HubReporting> hubs;
    std::unique_ptr<StatHub> stats;
    std::optional<EventHandlerTable> table;
    const LoopServerRelease release_loop_server;
    ComponentList root(report_check_point, terminate_with_last_error, stop_stage_openings(built));
    root.set_start_failed(worker_failed);
    add_configuration(root, config);
    if (!root.start())
        return;
    DistServerApp& app = built.emplace(config, kConfigFile);
    set_loop_server(&app.event_server());
    // Check points, what starts after them, and where the written stop signals and waits for it.
    add_sockets(root, app);
    root.add(step("random numbers", {}, seed_random_numbers));
    if (!root.start())
        return;
    hubs = app.make_hub_reporting();
    stats = app.make_stat_hub();
    stats->add_handlers(root, {{7}, kSignalWorkers, kStatistics},
                        {{}, kSignalWorkers, kStatistics});
    root.add(catalogue_load(
        app, *hubs, *stats, {8, 9}, [&] { return context.early_stop(); }, stopped_while_starting));
    hubs->add_workers(root, {{10}, kSignalWorkers, kStoped1}, {{11}, kSignalWorkers, kStoped2},
                      {{}, kSignalWorkers, kStoped3});
    stats->add_sender(root, {{12, 13}, kStatistics, kStatistics});
    add_file_mover(root, app, {{14}, kSignalWorkers, kStoped4});
    add_deleted_files_reporter(root, app, {{}, kSignalWorkers, kStoped4});
    app.upload_service().add_sendfile_pool(root, {{15}, kSignalWorkers, kStoped5});
    if (!start_showing_progress(root, app))
        return;
    EventHandlerTable& handlers = table.emplace(app, *stats, kLoggingProperties, take_reload);
    add_event_handlers(root, handlers, {{16}, kStoped8, kStoped8});
    add_listener_ports(root, app, handlers);
    root.add(step("clock timer", {}, [&] {
        return handlers.arm_timer(kTimeUpdateHandlerId, TimeUpdateHandler::kIntervalMs);
    }));
    add_file_list_updater(root, app, {{}, kSignalWorkers, kStoped6});
    root.add(step("status timers", {20, 21, 22}, [&] { return start_status_timers(handlers); }))
        .add(step(
            "settings reload", {},
            [&] { return handlers.arm_timer(kSettingsReloadId, SettingsReload::kIntervalMs); }))
        .add(step(
            "notification pipe port", {23, 24}, [&] { return register_notify_pipe(app, handlers); },
            fails_with("failed to register simupipe.", kExitNotifyPipe)));
    app.upload_service().add_session_logger(root, {{25, 26}, kStoped6, kStoped7});
    root.add(step("running", {}, report_running, terminate_with_last_error));
    if (root.start())
        serve(app, root);
}

}  // namespace tarn
