#include "distserver/app/DistServerService.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "admin/DeletedFilesReporter.h"
#include "common/DynamicConfiguration.h"
#include "common/Logging.h"
#include "distserver/app/CatalogueStartup.h"
#include "distserver/app/DistServerApp.h"
#include "distserver/catalogue/FileListUpdater.h"
#include "distserver/catalogue/MvFileThread.h"
#include "distserver/catalogue/SeedFileList.h"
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

ServiceContext* g_context = nullptr;  // set once by ServiceMain before the first report
std::atomic<uint32_t> g_current_state{kServiceStopped};
// The loop's server; read by the control handler on the dispatcher thread.
std::atomic<IOEventServer*> g_event_server{nullptr};

// Every relative path of the system is relative to the program's own directory.
void enter_program_directory() {
    char path[1024];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return;
    }
    std::string dir(path, static_cast<size_t>(n));
    const size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos) {
        return;
    }
    dir.resize(slash == 0 ? 1 : slash);
    if (::chdir(dir.c_str()) != 0) {
        std::fprintf(stderr, "cannot change into %s\n", dir.c_str());
    }
}

// Tells the movie registry this server is on (or off) when it has an identity there.
void notice_service(const ConfigReader& config, bool on) {
    const char* what = on ? "notice_service_on" : "notice_service_off";
    const std::string key = config.get_string("distserver.server.id.key", "");
    if (key.empty()) {
        LOG4CPLUS_WARN(logger(), "server id key is null so can not " << what);
        return;
    }
    MovieUnionClient& client = MovieUnionClient::get_instance(config);
    const int ret = on ? client.notice_service_on(key) : client.notice_service_off(key);
    LOG4CPLUS_DEBUG(logger(), "server id key:" << key << "," << what << " ret:" << ret);
}

bool report_check_point(uint32_t check_point) {
    if (send_status_to_scm(kServiceStartPending, 0, 0, check_point, kWaitHintMs)) {
        return true;
    }
    terminateService(static_cast<uint32_t>(g_context->last_error()), false);
    return false;
}

void fail_startup(const char* message, uint32_t code) {
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    terminateService(code, true);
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

bool register_listener(IOEventServer& server, DistServerApp& app, int fd, int handler_id) {
    event_info info;
    info.timeout = 0;
    info.callback = app.get_event_handler(handler_id);
    if (!server.add_event(fd, EV_READ | EV_PERSIST, &info)) {
        LOG4CPLUS_ERROR(logger(), "failed to register fd " << fd << " with handler " << handler_id);
        return false;
    }
    return true;
}

}  // namespace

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
    if (control == kServiceControlStop || control == kServiceControlShutdown) {
        g_current_state = kServiceStopPending;
        send_status_to_scm(kServiceStopPending, 0, 0, 1, kWaitHintMs);
        stop_service();
        return;
    }
    send_status_to_scm(g_current_state, 0, 0, 0, 0);
}

void stop_service() {
    IOEventServer* server = g_event_server.load();
    if (server != nullptr) {
        server->exit_loop();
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
        terminateService(static_cast<uint32_t>(context.last_error()), false);
        return;
    }
    g_current_state = kServiceStartPending;
    if (!report_check_point(1)) {
        return;
    }
    // Sockets need no library start-up here, so kExitSocketStartup cannot happen.
    if (!report_check_point(2)) {
        return;
    }
    init_logging("../conf/log4c_distserver.properties");
    start_update_service();

    DistServerApp& app = DistServerApp::get_instance();
    if (!report_check_point(3)) {
        return;
    }
    app.set_config_file_name("../conf/distserver.conf");
    if (!app.load_config()) {
        fail_startup("failed to load configuration.", kExitConfiguration);
        return;
    }
    // Per-directory publishing settings, from the file the main configuration names.
    DynamicConfiguration::init(app.config());
    if (!report_check_point(4)) {
        return;
    }
    if (!app.create_notify_pipe()) {
        fail_startup("failed to create simupipe.", kExitNotifyPipe);
        return;
    }
    if (!report_check_point(5)) {
        return;
    }
    if (!app.init_upload_server_socket(false)) {
        fail_startup("failed to intialize upload server socket.", kExitUploadSocket);
        return;
    }
    if (!report_check_point(6)) {
        return;
    }
    if (!app.init_admin_server_socket(false)) {
        fail_startup("failed to intialize admin server socket.", kExitAdminSocket);
        return;
    }
    if (!app.init_c2s_server_socket(false)) {
        fail_startup("failed to intialize c2s server socket.", kExitC2sSocket);
        return;
    }
    std::srand(static_cast<unsigned>(std::time(nullptr)));

    // Check points 7 to 16 frame the worker threads and the catalogue load, in this order:
    // CID download-times handler (7), catalogue (8, 9), ping thread (10), resource report
    // thread (11), statistics sender (12, 13), file mover (14), send-file pool (15).
    if (!report_check_point(7)) {
        return;
    }
    // The statistics threads exist before the catalogue loads: it registers its files with the
    // CID down-times handler and asks the peer count handler for counts.
    app.init_stat_hub(SeedFileList::get_instance());
    StatHub& stats = *app.stat_hub();
    stats.cid_downtimes().start();
    stats.peer_count().start();
    if (!report_check_point(8) || !report_check_point(9)) {
        return;
    }
    // The hub threads exist before the catalogue loads, so that what it announces reaches them;
    // they start once it is loaded. The BCID inserter starts with the other two: it sends the
    // whole catalogue first and then what is announced.
    app.init_hub_reporting(SeedFileList::get_instance());
    HubReporting& hub = *app.hub_reporting();
    remove_abandoned_replacements(app);
    load_catalogue_at_startup(app);
    if (!report_check_point(10)) {
        return;
    }
    hub.ping_thread().start();
    if (!report_check_point(11)) {
        return;
    }
    hub.report_thread().start();
    hub.insert_handler().start();
    if (!report_check_point(12) || !report_check_point(13)) {
        return;
    }
    // Its producers queue from now on: without its thread every statistic would be lost.
    stats.sender().start();
    if (!report_check_point(14)) {
        return;
    }
    MvFileThread& mover = MvFileThread::get_instance();
    mover.set_pipe_writer([&app](const std::string& record) {
        return app.write_notify_record(record.data(), record.size()) ==
               static_cast<int64_t>(record.size());
    });
    mover.start();
    // The cid-list servers hear of the files the admin port takes out of the catalogue.
    DeletedFilesReporter& deleted_files = DeletedFilesReporter::get_instance();
    std::vector<CidListServer> cid_list_servers;
    for (const PubServerAddr& server : app.get_pub_servers())
        cid_list_servers.push_back(CidListServer{server.m_ip, server.m_port});
    deleted_files.set_servers(std::move(cid_list_servers));
    if (!deleted_files.servers().empty())
        deleted_files.start();
    if (!report_check_point(15)) {
        return;
    }
    app.init_upload_service(SeedFileList::get_instance(), DynamicConfiguration::get_instance());
    UploadService& upload = app.upload_service();
    upload.sendfile_pool().start();
    if (!report_check_point(16)) {
        return;
    }

    app.set_event_server(EventServerFactory(app.config(), app.clock()).create());
    IOEventServer& server = *app.get_event_server();
    g_event_server = &server;
    app.init_event_handlers();
    if (!report_check_point(17)) {
        return;
    }

    // A socket the event server refuses would leave its port open but never served: the start
    // fails with that socket's code. The workers already run then and are stopped first.
    auto stop_started_workers = [&] {
        hub.ping_thread().stop();
        hub.report_thread().stop();
        hub.insert_handler().stop();
        mover.stop();
        deleted_files.stop();
        upload.sendfile_pool().request_stop();
        hub.ping_thread().join();
        hub.report_thread().join();
        hub.insert_handler().join();
        mover.join();
        deleted_files.join();
        upload.sendfile_pool().join();
    };
    auto register_port = [&](int fd, int handler_id, const char* message, uint32_t code) {
        if (register_listener(server, app, fd, handler_id)) {
            return true;
        }
        stop_started_workers();
        fail_startup(message, code);
        return false;
    };

    if (!register_port(app.get_upload_server_socket(), kUploadServerMonitorId,
                       "failed to register upload server socket.", kExitUploadSocket) ||
        !report_check_point(18)) {
        return;
    }
    if (!register_port(app.get_admin_server_socket(), kAdminServerEventId,
                       "failed to register admin server socket.", kExitAdminSocket) ||
        !report_check_point(19)) {
        return;
    }
    if (!register_port(app.get_c2s_server_socket(), kMonitorServerEventId,
                       "failed to register c2s server socket.", kExitC2sSocket)) {
        return;
    }
    event_info clock;
    clock.timeout = TimeUpdateHandler::kIntervalMs;
    clock.callback = app.get_event_handler(kTimeUpdateHandlerId);
    server.add_timer(&clock);

    // The file list updater starts before check point 20; the report, file status and
    // statistics dump timers register at 20, 21 and 22.
    FileListUpdater& updater = FileListUpdater::get_instance();
    updater.configure(app.updater_settings(), SeedFileList::get_instance().settings_ptr(),
                      [&app](const std::string& record) {
                          return app.write_notify_record(record.data(), record.size());
                      });
    updater.start();
    if (!report_check_point(20) || !report_check_point(21) || !report_check_point(22)) {
        return;
    }
    app.register_status_timers();
    app.open_metrics_port();
    if (!report_check_point(23) || !report_check_point(24)) {
        return;
    }

    const int pipe_fd = app.get_notify_read_socket();
    const int flags = ::fcntl(pipe_fd, F_GETFL, 0);
    ::fcntl(pipe_fd, F_SETFL, flags | O_NONBLOCK);
    if (!register_port(pipe_fd, kPipeResultEventId, "failed to register simupipe.",
                       kExitNotifyPipe)) {
        return;
    }
    if (!report_check_point(25) || !report_check_point(26)) {
        return;
    }
    P2PSessionLogger& session_logger = upload.session_logger();
    session_logger.start();

    g_current_state = kServiceRunning;
    if (!send_status_to_scm(kServiceRunning, 0, 0, 0, 0)) {
        terminateService(static_cast<uint32_t>(context.last_error()), false);
        return;
    }
    LOG4CPLUS_INFO(logger(), kDistServiceName << " is running.");
    // The catalogue is loaded and every port is served from here on.
    SystemdNotifier::ready();
    notice_service(app.config(), true);

    server.run();
    SystemdNotifier::stopping();

    notice_service(app.config(), false);
    LOG4CPLUS_DEBUG(logger(), "try to stop TarnDistServer step 1....:");
    g_current_state = kServiceStopPending;
    send_status_to_scm(kServiceStopPending, 0, 0, 0, kWaitHintMs);
    // The workers' stop events are set here, in start-up order; the session logger's comes
    // last, once the sessions still open have been handed to it.
    stats.cid_downtimes().stop();
    stats.peer_count().stop();
    hub.ping_thread().stop();
    hub.report_thread().stop();
    hub.insert_handler().stop();
    mover.stop();
    deleted_files.stop();
    upload.sendfile_pool().request_stop();
    updater.stop();
    LOG4CPLUS_DEBUG(logger(), "try to stop TarnDistServer step 2 ....:");
    send_status_to_scm(kServiceStopPending, 0, 0, 1, kWaitHintMs);
    // Between these lines the ping thread (after 1), the file mover and the deleted-files
    // reporter (after 4), the send-file pool (after 5) and the session logger (after 7) are
    // waited for. The report thread (after 2) and the BCID inserter (after 3) are waited for
    // too, so that none of them still reads the catalogue while the process ends; each sees its
    // stop within one exchange with a hub.
    LOG4CPLUS_WARN(logger(), "stoped 1");
    hub.ping_thread().join();
    LOG4CPLUS_WARN(logger(), "stoped 2");
    hub.report_thread().join();
    LOG4CPLUS_WARN(logger(), "stoped 3");
    hub.insert_handler().join();
    LOG4CPLUS_WARN(logger(), "stoped 4");
    mover.join();
    deleted_files.join();
    LOG4CPLUS_WARN(logger(), "stoped 5");
    upload.sendfile_pool().join();
    LOG4CPLUS_WARN(logger(), "stoped 6");
    // A pass ends at the next file once it sees the stop; waiting for it keeps it from reading
    // the catalogue's settings while the process ends.
    updater.join();
    upload.session_manager().remove_all();
    session_logger.stop();
    LOG4CPLUS_WARN(logger(), "stoped 7");
    session_logger.join();
    // The statistics sender goes last: it still sends what the handlers gave it, and drops the
    // rest when its server does not answer.
    stats.sender().stop();
    stats.join();
    LOG4CPLUS_WARN(logger(), "stoped 8");
    LOG4CPLUS_DEBUG(logger(), "try to stop TarnDistServer step 3 ....:");
    send_status_to_scm(kServiceStopPending, 0, 0, 2, kWaitHintMs);
    LOG4CPLUS_WARN(logger(), "stoped 9");
    app.release_event_handlers();
    LOG4CPLUS_WARN(logger(), "stoped 10");
    g_current_state = kServiceStopped;
    send_status_to_scm(kServiceStopped, 0, 0, 0, 0);
}

}  // namespace tarn
