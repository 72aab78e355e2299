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
#include <string>
#include <vector>

#include "common/ComponentList.h"
#include "common/Logging.h"
#include "common/SDThread.h"
#include "distserver/app/CatalogueStartup.h"
#include "distserver/app/DistServerApp.h"
#include "distserver/app/SettingsReload.h"
#include "distserver/app/StartupProgress.h"
#include "distserver/event/EventServerFactory.h"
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
void notice_service(DistServerApp& app, bool on) {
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

std::vector<ComponentList::Step> stop_stage_openings(DistServerApp& app) {
    std::vector<ComponentList::Step> openings(kStopStages);
    openings[kSignalWorkers] = [&app] {
        SystemdNotifier::stopping();
        notice_service(app, false);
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

// Builds the list's entries over the one application object, which every step is given.
class AppComponents {
public:
    using Start = bool (*)(DistServerApp&);
    using Stop = void (*)(DistServerApp&);
    using Thread = SDThread& (*)(DistServerApp&);

    explicit AppComponents(DistServerApp& app) : m_app(app) {}

    // A step with nothing to stop; `failed` tells of its failure.
    Component step(std::string name, std::vector<uint32_t> check_points, Start start,
                   ComponentList::Step failed = {}) const {
        Component c;
        c.name = std::move(name);
        c.check_points = std::move(check_points);
        c.start = [start, &app = m_app] { return start(app); };
        c.start_failed = std::move(failed);
        return c;
    }

    // A component signalled and waited for at the given stages; a null `signal` needs no asking.
    Component stoppable(std::string name, std::vector<uint32_t> check_points, Start start,
                        Stop signal, size_t signal_stage, Stop wait, size_t wait_stage) const {
        Component c = step(std::move(name), std::move(check_points), start);
        if (signal != nullptr) {
            c.signal = [signal, &app = m_app] { signal(app); };
        }
        c.signal_stage = signal_stage;
        c.wait = [wait, &app = m_app] { wait(app); };
        c.wait_stage = wait_stage;
        return c;
    }

    // A worker thread. `thread` is looked up when it is used: most workers are built by an
    // earlier step.
    Component worker(std::string name, std::vector<uint32_t> check_points, Thread thread,
                     size_t signal_stage, size_t wait_stage, Stop prepare = nullptr) const {
        Component c;
        c.name = std::move(name);
        c.check_points = std::move(check_points);
        c.start = [thread, prepare, &app = m_app] {
            if (prepare != nullptr) {
                prepare(app);
            }
            return thread(app).start();
        };
        c.signal = [thread, &app = m_app] { thread(app).request_stop(); };
        c.signal_stage = signal_stage;
        c.wait = [thread, &app = m_app] { thread(app).join(); };
        c.wait_stage = wait_stage;
        return c;
    }

private:
    DistServerApp& m_app;
};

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

bool report_running(DistServerApp&) {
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

bool start_logging(DistServerApp&) {
    init_logging(kLoggingProperties);
    start_update_service();
    return true;
}

bool create_notify_pipe(DistServerApp& app) {
    return app.create_notify_pipe();
}

bool init_upload_listener(DistServerApp& app) {
    return app.init_upload_server_socket(false);
}

bool init_admin_listener(DistServerApp& app) {
    return app.init_admin_server_socket(false);
}

bool init_monitor_listener(DistServerApp& app) {
    return app.init_c2s_server_socket(false);
}

// The per-directory publishing settings come with it, from the file it names.
bool load_configuration(DistServerApp& app) {
    app.set_config_file_name(kConfigFile);
    return app.load_config();
}

bool seed_random_numbers(DistServerApp&) {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    return true;
}

// The statistics threads exist before the catalogue loads: it registers its files with the CID
// down-times handler and asks the peer count handler for counts.
SDThread& cid_downtimes(DistServerApp& app) {
    app.init_stat_hub();
    return app.stat_hub()->cid_downtimes();
}

SDThread& peer_count(DistServerApp& app) {
    return app.stat_hub()->peer_count();
}

// The hub threads exist before the catalogue loads, so that what it announces reaches them;
// they start once it is loaded. The BCID inserter starts with the other two: it sends the whole
// catalogue first and then what is announced.
// A stop that comes while the catalogue loads ends the load and the start-up (outside the
// project's own service manager, which does not stop a starting service).
bool load_catalogue(DistServerApp& app) {
    app.init_hub_reporting();
    remove_abandoned_replacements(app);
    const ServiceContext& context = *g_context;
    load_catalogue_at_startup(app, [&context] { return context.early_stop(); });
    return !context.early_stop();
}

// A stop during the start-up is a clean stop: what had started is stopped by now.
void stopped_while_starting() {
    SystemdNotifier::stopping();
    LOG4CPLUS_WARN(logger(), "stopped while loading the catalogue; nothing more is started.");
    g_current_state = kServiceStopped;
    send_status_to_scm(kServiceStopped, 0, 0, 0, 0);
}

SDThread& ping_thread(DistServerApp& app) {
    return app.hub_reporting()->ping_thread();
}

SDThread& report_thread(DistServerApp& app) {
    return app.hub_reporting()->report_thread();
}

SDThread& bcid_inserter(DistServerApp& app) {
    return app.hub_reporting()->insert_handler();
}

SDThread& statistics_sender(DistServerApp& app) {
    return app.stat_hub()->sender();
}

SDThread& file_mover(DistServerApp& app) {
    return app.file_mover();
}

SDThread& file_list_updater(DistServerApp& app) {
    return app.file_list_updater();
}

void connect_file_mover(DistServerApp& app) {
    app.file_mover().set_pipe_writer([&app](const std::string& record) {
        return app.write_notify_record(record.data(), record.size()) ==
               static_cast<int64_t>(record.size());
    });
    // Before the admin port opens: a name a journaled move will take is not given out again.
    app.file_mover().set_journal(app.updater_settings().dat_dir + MvFileThread::kJournalName);
}

// The cid-list servers hear of the files the admin port takes out of the catalogue; without
// one the reporter does not run.
bool start_deleted_files_reporter(DistServerApp& app) {
    DeletedFilesReporter& reporter = app.deleted_files_reporter();
    std::vector<CidListServer> servers;
    for (const PubServerAddr& server : app.get_pub_servers())
        servers.push_back(CidListServer{server.m_ip, server.m_port});
    reporter.set_servers(std::move(servers));
    return reporter.servers().empty() || reporter.start();
}

void stop_deleted_files_reporter(DistServerApp& app) {
    app.deleted_files_reporter().request_stop();
}

void join_deleted_files_reporter(DistServerApp& app) {
    app.deleted_files_reporter().join();
}

bool start_sendfile_pool(DistServerApp& app) {
    app.init_upload_service();
    return app.upload_service().sendfile_pool().start();
}

void stop_sendfile_pool(DistServerApp& app) {
    app.upload_service().sendfile_pool().request_stop();
}

void join_sendfile_pool(DistServerApp& app) {
    app.upload_service().sendfile_pool().join();
}

bool create_event_handlers(DistServerApp& app) {
    app.set_event_server(EventServerFactory(app.config(), app.clock()).create());
    set_loop_server(app.get_event_server());
    app.init_event_handlers();
    return true;
}

// A socket the event server refuses would leave its port open but never served: the start
// fails with that socket's code.
bool register_listener(DistServerApp& app, int fd, int handler_id) {
    event_info info;
    info.timeout = 0;
    info.callback = app.get_event_handler(handler_id);
    if (!app.get_event_server()->add_event(fd, EV_READ | EV_PERSIST, &info)) {
        LOG4CPLUS_ERROR(logger(), "failed to register fd " << fd << " with handler " << handler_id);
        return false;
    }
    return true;
}

void release_event_handlers(DistServerApp& app) {
    app.release_event_handlers();
}

bool register_upload_port(DistServerApp& app) {
    return register_listener(app, app.get_upload_server_socket(), kUploadServerMonitorId);
}

bool register_admin_port(DistServerApp& app) {
    return register_listener(app, app.get_admin_server_socket(), kAdminServerEventId);
}

// No socket: another program held the port at start-up and the server runs without it.
bool register_monitor_port(DistServerApp& app) {
    const int fd = app.get_c2s_server_socket();
    return fd < 0 || register_listener(app, fd, kMonitorServerEventId);
}

bool add_clock_timer(DistServerApp& app) {
    event_info clock;
    clock.timeout = TimeUpdateHandler::kIntervalMs;
    clock.callback = app.get_event_handler(kTimeUpdateHandlerId);
    app.get_event_server()->add_timer(&clock);
    return true;
}

void configure_file_list_updater(DistServerApp& app) {
    app.file_list_updater().configure(
        app.updater_settings(), app.catalogue().settings_ptr(), [&app](const std::string& record) {
            return app.write_notify_record(record.data(), record.size());
        });
}

// The report, file status and statistics dump timers; the metrics port is not required.
bool start_status_timers(DistServerApp& app) {
    app.register_status_timers();
    app.open_metrics_port();
    return true;
}

// SIGHUP re-reads the settings that may change while serving, on the main thread.
bool start_settings_reload(DistServerApp& app) {
    auto reload = std::make_unique<SettingsReload>(
        app, kLoggingProperties, [] { return g_reload_requested.exchange(false); });
    event_info tick;
    tick.timeout = SettingsReload::kIntervalMs;
    tick.callback = reload.get();
    app.add_event_handler(kSettingsReloadId, std::move(reload));
    return app.get_event_server()->add_timer(&tick);
}

// The workers' results: the notification pipe, and the send-file results, which come back
// apart from it.
bool register_notify_pipe(DistServerApp& app) {
    const int pipe_fd = app.get_notify_read_socket();
    const int flags = ::fcntl(pipe_fd, F_GETFL, 0);
    ::fcntl(pipe_fd, F_SETFL, flags | O_NONBLOCK);
    return register_listener(app, pipe_fd, kPipeResultEventId) &&
           app.upload_service().sendfile_completions().attach(*app.get_event_server());
}

// The sessions still open are handed to the logger before its stop event is set, so that their
// lines are written.
void stop_session_logger(DistServerApp& app) {
    app.upload_service().session_manager().remove_all();
    app.upload_service().session_logger().request_stop();
}

bool start_session_logger(DistServerApp& app) {
    return app.upload_service().session_logger().start();
}

void join_session_logger(DistServerApp& app) {
    app.upload_service().session_logger().join();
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
    g_context = &context;
    enter_program_directory();
    if (!context.register_control_handler(kDistServiceName, service_ctrl_handler)) {
        terminate_with_last_error();
        return;
    }
    g_current_state = kServiceStartPending;
    // The application owns every one-per-process object; the server goes from the control
    // handler's reach before they are destroyed.
    DistServerApp app;
    const LoopServerRelease release_loop_server;
    const AppComponents c(app);
    ComponentList root(report_check_point, terminate_with_last_error, stop_stage_openings(app));
    root.set_start_failed(worker_failed);
    // Check points, what starts after them, and where the written stop signals and waits for it.
    root.add(c.step("logging", {1, 2}, start_logging))
        .add(c.step("configuration", {3}, load_configuration,
                    fails_with("failed to load configuration.", kExitConfiguration)))
        .add(c.step("notification pipe", {4}, create_notify_pipe,
                    fails_with("failed to create simupipe.", kExitNotifyPipe)))
        .add(c.step("upload listener", {5}, init_upload_listener,
                    fails_with("failed to intialize upload server socket.", kExitUploadSocket)))
        .add(c.step("admin listener", {6}, init_admin_listener,
                    fails_with("failed to intialize admin server socket.", kExitAdminSocket)))
        .add(c.step("monitor listener", {}, init_monitor_listener,
                    fails_with("failed to intialize c2s server socket.", kExitC2sSocket)))
        .add(c.step("random numbers", {}, seed_random_numbers))
        .add(c.worker("CID down-times handler", {7}, cid_downtimes, kSignalWorkers, kStatistics))
        .add(c.worker("peer count handler", {}, peer_count, kSignalWorkers, kStatistics))
        .add(c.step("catalogue", {8, 9}, load_catalogue, stopped_while_starting))
        .add(c.worker("ping thread", {10}, ping_thread, kSignalWorkers, kStoped1))
        .add(c.worker("resource report thread", {11}, report_thread, kSignalWorkers, kStoped2))
        .add(c.worker("BCID inserter", {}, bcid_inserter, kSignalWorkers, kStoped3))
        .add(c.worker("statistics sender", {12, 13}, statistics_sender, kStatistics, kStatistics))
        .add(c.worker("file mover", {14}, file_mover, kSignalWorkers, kStoped4, connect_file_mover))
        .add(c.stoppable("deleted-files reporter", {}, start_deleted_files_reporter,
                         stop_deleted_files_reporter, kSignalWorkers, join_deleted_files_reporter,
                         kStoped4))
        .add(c.stoppable("send-file pool", {15}, start_sendfile_pool, stop_sendfile_pool,
                         kSignalWorkers, join_sendfile_pool, kStoped5))
        .add(c.stoppable("event handlers", {16}, create_event_handlers, nullptr, kStoped8,
                         release_event_handlers, kStoped8))
        .add(c.step("upload port", {17}, register_upload_port,
                    fails_with("failed to register upload server socket.", kExitUploadSocket)))
        .add(c.step("admin port", {18}, register_admin_port,
                    fails_with("failed to register admin server socket.", kExitAdminSocket)))
        .add(c.step("monitor port", {19}, register_monitor_port,
                    fails_with("failed to register c2s server socket.", kExitC2sSocket)))
        .add(c.step("clock timer", {}, add_clock_timer))
        .add(c.worker("file list updater", {}, file_list_updater, kSignalWorkers, kStoped6,
                      configure_file_list_updater))
        .add(c.step("status timers", {20, 21, 22}, start_status_timers))
        .add(c.step("settings reload", {}, start_settings_reload))
        .add(c.step("notification pipe port", {23, 24}, register_notify_pipe,
                    fails_with("failed to register simupipe.", kExitNotifyPipe)))
        .add(c.stoppable("session logger", {25, 26}, start_session_logger, stop_session_logger,
                         kStoped6, join_session_logger, kStoped7))
        .add(c.step("running", {}, report_running, terminate_with_last_error));
    bool started = false;
    {
        const StartupProgress progress(app.scan_progress(), kProgressPeriod, kProgressExtension);
        started = root.start();
    }
    if (!started) {
        return;
    }
    LOG4CPLUS_INFO(logger(), kDistServiceName << " is running.");
    // The catalogue is loaded and every port is served from here on.
    SystemdNotifier::ready();
    notice_service(app, true);

    app.get_event_server()->run();

    root.shutdown();
    LOG4CPLUS_WARN(logger(), "stoped 10");
    g_current_state = kServiceStopped;
    send_status_to_scm(kServiceStopped, 0, 0, 0, 0);
}

}  // namespace tarn
