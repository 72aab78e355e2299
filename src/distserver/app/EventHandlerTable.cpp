/*
 * Builds every event handler the service loop uses, keyed by id in m_handlers, and wires them to
 * the application's parts through references and lambdas. The constructor makes the connection
 * handlers, then the status handlers, then SettingsReload, which takes the admin server handler
 * and so needs the first step done. register_status_timers arms the three status timers and
 * open_metrics_port opens the HTTP server; both look handlers up by id. Handlers and lambdas hold
 * raw pointers or references to other handlers, which stay valid because the map owns them until
 * release_event_handlers clears it.
 */
#include "distserver/app/EventHandlerTable.h"

#include <array>
#include <utility>
#include <vector>

#include "common/Logging.h"
#include "common/Text.h"
#include "distserver/admin/AdminClientEventHandler.h"
#include "distserver/admin/AdminServerEvent.h"
#include "distserver/app/DistServerApp.h"
#include "distserver/app/DumpP2PStatHandler.h"
#include "distserver/app/FinishingStat.h"
#include "distserver/app/MetricsHttpServer.h"
#include "distserver/app/ReportRcTimeoutHandler.h"
#include "distserver/app/SettingsReload.h"
#include "distserver/app/StatusHistory.h"
#include "distserver/app/StatusPage.h"
#include "distserver/app/UpdateFileStatusTimer.h"
#include "distserver/app/UploadMetrics.h"
#include "distserver/catalogue/FileListUpdateResult.h"
#include "distserver/catalogue/MvFileResultEx.h"
#include "distserver/catalogue/MvFileResultHandler.h"
#include "distserver/event/PipeResultEvent.h"
#include "distserver/event/TimeUpdateHandler.h"
#include "distserver/hub/HubSocket.h"
#include "distserver/hub/PeerCountResult.h"
#include "distserver/hub/StatHub.h"
#include "distserver/monitor/MonitorClientEventHandler.h"
#include "distserver/monitor/MonitorServerEvent.h"
#include "distserver/upload/ConnectResultNotify.h"
#include "distserver/upload/P2PEventHandler.h"
#include "distserver/upload/SendFileResult.h"
#include "distserver/upload/UploadServerMonitor.h"
#include "distserver/upload/UploadService.h"

TARN_CLASS_LOGGER(EventHandlerTable)

namespace tarn {

namespace {

// Seed directories come from the semicolon-separated list with empty entries dropped but not
// trimmed. "a;;b" gives a and b, while "a; b" gives a and " b".
AdminSettings admin_settings_of(const DistServerApp& app) {
    AdminSettings s;
    s.read_timeout_ms = app.upload_settings().read_timeout_ms;
    s.send_timeout_ms = app.upload_settings().send_timeout_ms;
    s.max_connections_per_address = app.upload_settings().max_connections_per_address;
    s.pub_dir = app.get_pub_dir();
    for (const std::string& dir : split(app.catalogue_settings().seedfile_dir_list, ";")) {
        if (!dir.empty())
            s.seed_dirs.push_back(dir);
    }
    s.named_bycid = app.is_named_bycid();
    s.coll_bystorage = app.is_coll_bystorage();
    s.usedividedir_flag = app.get_usedividedir_flag();
    s.speed_filedir_num = app.get_speed_filedir_num();
    s.upload_unfinished = app.get_upload_unfinished();
    s.pubserver_policy = app.get_pubserver_policy();
    return s;
}

}  // namespace

// SettingsReload gets the admin server handler through a static_cast of get_event_handler, which
// would be null before add_connection_handlers ran.
EventHandlerTable::EventHandlerTable(DistServerApp& app, StatHub& stats,
                                     std::string logging_properties,
                                     std::function<bool()> reload_requested)
    : m_app(app) {
    add_connection_handlers();
    add_status_handlers(stats);
    m_handlers[kSettingsReloadId] = std::make_unique<SettingsReload>(
        app, *static_cast<AdminServerEvent*>(get_event_handler(kAdminServerEventId)),
        std::move(logging_properties), std::move(reload_requested));
}

EventHandlerTable::~EventHandlerTable() {
    release_event_handlers();
}

// The peer handler and the connection probe point at each other: the probe is built with the peer
// handler, then set_connect_notify gives the handler the probe. The raw pointers and references
// taken here are taken before the unique_ptrs move into m_handlers. Moving the pointer does not
// move the object, so they stay valid while the map holds it.
void EventHandlerTable::add_connection_handlers() {
    DistServerApp& app = m_app;
    IOEventServer& server = app.event_server();
    UploadService& upload = app.upload_service();
    P2PSessionManager& sessions = upload.session_manager();
    auto peer_handler = std::make_unique<P2PEventHandler>(app.upload_settings(), sessions, server);
    auto probe = std::make_unique<ConnectResultNotify>(sessions, *peer_handler, server,
                                                       peer_handler->probe_timeout_ms());
    peer_handler->set_connect_notify(probe.get());
    m_handlers[kUploadServerMonitorId] = std::make_unique<UploadServerMonitor>(
        sessions, *peer_handler, upload.policy(), upload.context());
    upload.sendfile_completions().set_handler(
        [handler = peer_handler.get()](const SendFileResult& r) {
            handler->on_sendfile_result(r);
        });
    auto pipe = std::make_unique<PipeResultEvent>();
    m_handlers[kP2PEventHandlerId] = std::move(peer_handler);
    m_handlers[kConnectResultNotifyId] = std::move(probe);
    m_handlers[kTimeUpdateHandlerId] = std::make_unique<TimeUpdateHandler>(app.clock());
    // The admin port: its connections and handlers, and the file mover's results.
    AdminContext admin{app.catalogue(), app.candidates(), app.dyna_conf()};
    admin.mover = &app.file_mover();
    // The finishing-stat prefix and, below, the dat directory are copied into the lambdas when the
    // table is built, so later changes to those settings do not reach them. app itself is held by
    // reference.
    admin.write_finishing_stat = [&app, prefix = app.get_finishing_total_upload_file()](
                                     const std::string& name, uint64_t size, uint64_t bytes) {
        return write_finishing_stat(prefix, name, size, bytes, app.clock().wall_now());
    };
    admin.forget_cleaning_choice = [dat_dir = app.updater_settings().dat_dir](
                                       const std::array<uint8_t, 20>& cid, uint64_t size) {
        FileKey key;
        key.cid = cid;
        key.size = size;
        return FileListUpdater::forget_chosen(dat_dir, key);
    };
    admin.report_deleted_file = [&app](const AdminDelFileEntry& entry) {
        app.deleted_files_reporter().add(entry);
    };
    auto admin_clients =
        std::make_unique<AdminClientEventHandler>(admin_settings_of(app), admin, server);
    // The allow list is parsed once here. When it admits every address only a warning is logged,
    // and the admin server is still created with that list.
    AdminAllowList allowed = AdminAllowList::parse(app.get_admin_allow());
    if (allowed.admits_everyone()) {
        LOG4CPLUS_WARN(logger(),
                       "the admin port accepts connections from any address; set "
                       "distserver.admin.allow to the addresses of its admins");
    }
    m_handlers[kAdminServerEventId] =
        std::make_unique<AdminServerEvent>(*admin_clients, std::move(allowed));
    m_handlers[kAdminClientEventHandlerId] = std::move(admin_clients);
    // The file-mover and file-list handlers are held by shared_ptr inside their lambdas, so they
    // live as long as the pipe keeps the registered kind.
    pipe->register_kind(peer_count_kind([&app](const PeerCountResult& r) {
        app.catalogue().set_peer_count(r.m_file_size, r.m_cid, r.m_count);
    }));
    pipe->register_kind(mvfile_result_kind(
        [moved = std::make_shared<MvFileResultHandler>(app.catalogue())](
            const MvFileResultEx& result) { moved->handle_mvfile_result(result); }));
    // Lists the file list updater loaded are merged into the catalogue here.
    pipe->register_kind(filelist_update_kind(
        [updated = std::make_shared<FileListUpdateHandler>(
             app.catalogue(), app.candidates(), app.scan_progress(), app.filelist_update_settings(),
             [&app](int count) { app.set_seedfile_count(count); })](
            std::unique_ptr<SeedFileList> seeds, std::unique_ptr<SeedFileList> candidates) {
            updated->apply(std::move(seeds), std::move(candidates));
        }));
    m_handlers[kPipeResultEventId] = std::move(pipe);
    // The loopback monitor port; its scan requests go to the file list updater.
    const MonitorContext monitor{
        app.scan_progress(), [&app](const std::string& dirs) { return app.request_scan(dirs); }};
    auto monitor_clients = std::make_unique<MonitorClientEventHandler>(
        monitor, server, app.upload_settings().read_timeout_ms,
        app.upload_settings().send_timeout_ms);
    m_handlers[kMonitorServerEventId] = std::make_unique<MonitorServerEvent>(*monitor_clients);
    m_handlers[kMonitorClientEventHandlerId] = std::move(monitor_clients);
}

// The status history and the metrics pages all read the same sources lambda, which in turn reads
// the dump handler's totals.
void EventHandlerTable::add_status_handlers(StatHub& stats) {
    DistServerApp& app = m_app;
    SeedFileList& catalogue = app.catalogue();
    UploadStatRecord& record = app.upload_stats();
    m_handlers[kUpdateFileStatusTimerId] = std::make_unique<UpdateFileStatusTimer>(
        UpdateFileStatusTimer::Settings::from_config(app.config()), catalogue);
    m_handlers[kReportRcTimeoutHandlerId] =
        std::make_unique<ReportRcTimeoutHandler>(app.hub_settings().reportrc_interval_minutes);
    DumpP2PStatHandler::Context dump(record, catalogue, app.clock(), app.speed_level());
    // The peer id is copied once here; the IP and pool status are read through app on each dump.
    dump.peer_id = app.peer_ids().get(0, 0);
    dump.external_ip = [&app] { return app.get_external_ip(0); };
    dump.sendfile_status = [&app] { return app.upload_service().sendfile_pool().status_line(); };
    // The statistics sender, the CID down-times handler and its liveness.
    dump.send_stat = [&stats](std::unique_ptr<StatCommand> command) {
        return stats.sender().add_command(std::move(command));
    };
    CIDDownTimesHandler& handler = stats.cid_downtimes();
    dump.stathub_last_activity = [&handler] { return handler.last_active_time(); };
    dump.restart_stathub = [&handler] { handler.restart(); };
    // The rounds also start the files' upload counters again, which lets idle files
    // close; the handler only gets the queries when it keeps statistics.
    dump.file_query_interval_seconds = handler.settings().query_interval_seconds;
    if (handler.settings().stat_enabled) {
        dump.query_file = [&handler](const DumpP2PStatHandler::FileQuery& q) {
            CIDDownTimesHandler::FileCounters counters;
            counters.uploaded_bytes = q.uploaded_bytes;
            counters.max_speed_kb = q.max_speed_kb;
            counters.min_speed_kb = q.min_speed_kb;
            counters.total_speed_kb = q.total_speed_kb;
            counters.speed_session_num = q.speed_session_num;
            return handler.query_cid_downtimes(q.cid, q.file_size, counters);
        };
    }
    dump.set_seedfile_count = [&app](int n) { app.set_seedfile_count(n); };
    DumpP2PStatHandler::Settings dump_settings =
        DumpP2PStatHandler::Settings::from_config(app.config());
    // The hub's queue wait replaces the value from_config left (3000 by default), so the liveness
    // limit follows the StatHub queue wait.
    dump_settings.cid_downtimes_empty_waitms = app.hub_settings().stathub_queue_wait_ms;
    auto dump_handler = std::make_unique<DumpP2PStatHandler>(dump_settings, std::move(dump));
    // The reference is taken before the handler moves into the map, and the sources lambda reads
    // the totals through it.
    const DumpP2PStatHandler& totals = *dump_handler;
    m_handlers[kDumpP2PStatHandlerId] = std::move(dump_handler);
    // Each call builds fresh sources, including the current speed level, scan stats and hub
    // connection counts. The updater's directory list is split on ";", trimmed and emptied of
    // blanks, so " a ; ;b" gives "a" and "b". The lambda holds only references, so it is valid
    // while the app and this table live.
    const auto sources = [&app, &record, &totals, &catalogue] {
        std::vector<std::string> seed_dirs;
        for (const std::string& dir : split(app.file_list_updater().dir_list(), ";"))
            if (!trim(dir).empty())
                seed_dirs.push_back(trim(dir));
        return UploadMetricsSources{record,
                                    totals,
                                    catalogue,
                                    app.get_speed_level(),
                                    app.scan_progress().get_scan_stat(),
                                    std::move(seed_dirs),
                                    HubSocket::connect_counts()};
    };
    AppClock& clock = app.clock();
    // The sampler and both pages copy the sources lambda. /status.json also reads the history's
    // samples through the reference hour.
    auto history = std::make_unique<StatusHistory>(
        [&clock, sources] { return status_sample(sources(), clock.steady_ms()); });
    const StatusHistory& hour = *history;
    m_handlers[kStatusHistoryTimerId] = std::move(history);
    std::map<std::string, MetricsHttpServer::Page> pages;
    pages["/metrics"] = {"text/plain; version=0.0.4; charset=utf-8", [&clock, sources] {
                             return render_upload_metrics(sources(), clock.steady_ms());
                         }};
    pages["/status.json"] = {"application/json", [&clock, sources, &hour] {
                                 return render_status_json(sources(), hour.samples(),
                                                           clock.steady_ms());
                             }};
    pages["/"] = {"text/html; charset=utf-8", [] { return status_page_html(); }};
    m_handlers[kMetricsServerEventId] = std::make_unique<MetricsHttpServer>(std::move(pages));
}

// This registers one time-out for a handler already in the table. An unknown id or a refused
// add_timer logs the id and returns false.
bool EventHandlerTable::arm_timer(int id, int32_t interval_ms) {
    event_info info;
    info.timeout = interval_ms;
    info.callback = get_event_handler(id);
    if (info.callback == nullptr || !m_app.event_server().add_timer(&info)) {
        LOG4CPLUS_ERROR(logger(), "failed to register the timer of handler " << id);
        return false;
    }
    return true;
}

// Each arm_timer call runs before ok is tested, so all three timers are attempted even after one
// fails, and the result is false if any failed. The casts assume the constructor made all three
// handlers.
bool EventHandlerTable::register_status_timers() {
    auto* report =
        static_cast<ReportRcTimeoutHandler*>(get_event_handler(kReportRcTimeoutHandlerId));
    auto* status = static_cast<UpdateFileStatusTimer*>(get_event_handler(kUpdateFileStatusTimerId));
    auto* dump = static_cast<DumpP2PStatHandler*>(get_event_handler(kDumpP2PStatHandlerId));
    bool ok = arm_timer(kReportRcTimeoutHandlerId, report->interval_ms());
    ok = arm_timer(kUpdateFileStatusTimerId, status->settings().interval_ms()) && ok;
    ok = arm_timer(kDumpP2PStatHandlerId, dump->settings().interval_ms()) && ok;
    return ok;
}

// Port 0 means no metrics server and counts as success. Because of the &&, history->start runs
// only when the port opened.
bool EventHandlerTable::open_metrics_port() {
    const int port = m_app.get_metrics_port();
    if (port == 0)
        return true;
    auto* metrics = static_cast<MetricsHttpServer*>(get_event_handler(kMetricsServerEventId));
    auto* history = static_cast<StatusHistory*>(get_event_handler(kStatusHistoryTimerId));
    // The history feeds only the status page, so it is kept only while the port is open.
    IOEventServer& server = m_app.event_server();
    return metrics->open(static_cast<uint16_t>(port), server) && history->start(server);
}

// This returns null for an id without a handler, including every id after release_event_handlers.
IEventCallback* EventHandlerTable::get_event_handler(int id) const {
    auto it = m_handlers.find(id);
    return it == m_handlers.end() ? nullptr : it->second.get();
}

// Once the map is cleared, a second call finds no pipe and clears an empty map.
void EventHandlerTable::release_event_handlers() {
    // What the loop left unread may own memory (a file list update's lists): the pipe's reader
    // releases it before it goes.
    if (auto* pipe = static_cast<PipeResultEvent*>(get_event_handler(kPipeResultEventId))) {
        pipe->drain(m_app.notify_pipe());
    }
    m_handlers.clear();
}

}  // namespace tarn
