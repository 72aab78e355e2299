#pragma once
// Tells the resource hubs ("phub") which files this server offers: the whole catalogue in
// chunks at an interval, and single files as soon as they are queued. Keeps a snapshot of the
// last full report, a log of single reports and, for outside tools, the catalogue's CID list.
// After its reports it sends the film descriptions (MovieInfoSender).
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/SDQueue.h"
#include "common/SDThread.h"
#include "distserver/hub/CatalogueSnapshot.h"
#include "distserver/hub/HubContext.h"
#include "distserver/hub/HubEndpoint.h"
#include "distserver/hub/MovieInfoSender.h"
#include "distserver/hub/PendingFiles.h"

namespace tarn {

class ConfigReader;
class HubSocket;
class P2PCmdReportRcListEx;
struct HubSharedSettings;

struct ReportPeerRcSettings {
    static constexpr int kHubCount = 3;

    // Hub 0 (distserver.phub.server), 1 (.tel.phub.) and 2 (.cnc.phub.), one port for all.
    std::array<HubEndpoint, kHubCount> hubs;
    // 0: report to hub 0 only; otherwise to hubs 1 and 2 and not to hub 0.
    bool report_cnc_tel = false;
    // Files per REPORTRCLIST; below 1: 30; above what one command can carry: that many.
    int32_t maxfile_onetime = 30;
    int32_t interval_minutes = 60;
    int32_t save2file_interval_minutes = 10;
    int32_t action_queue_capacity = 1000;
    std::string recently_log_file = "../stat/reportrc_recently.log";  // empty: none
    std::string snapshot_file = "../stat/reportrc_total_snapshot";    // empty: none
    std::string cid_list_file = "../seedfilelist/seedfilelist.dat";
    // Non-zero: every exchange succeeds at once, without any traffic.
    int32_t allow_report_vod_resource = 0;
    uint16_t upload_port = 8000;
    uint32_t product_flag = 4;
    StsSettings sts;

    static ReportPeerRcSettings from_config(const ConfigReader& config,
                                            const HubSharedSettings& shared);
};

class ReportPeerRcThread : public SDThread {
public:
    static constexpr uint32_t kReportVersion = 53;
    static constexpr int kConnectAttempts = 3;
    static constexpr int kExchangeAttempts = 3;
    static constexpr int64_t kResolveIntervalSeconds = 3600;

    // A single file to report.
    struct FileInfo {
        uint64_t file_size = 0;
        ContentId cid{};
        ContentId gcid{};
    };

    // Bounds on every wait, in milliseconds: a hub that does not answer holds the thread no
    // longer than one exchange, and a stop is seen between exchanges.
    struct Timeouts {
        int connect_ms = 4000;    // each connect attempt
        int exchange_ms = 12000;  // the send and the answer of one attempt, each
        int queue_wait_ms = 3000;
    };

    ReportPeerRcThread(ReportPeerRcSettings settings, HubContext context);
    ReportPeerRcThread(ReportPeerRcSettings settings, HubContext context, Timeouts timeouts);
    // Owners request_stop() and join() the thread first.
    ~ReportPeerRcThread() override = default;

    // Queues a file for a single report; false (logged) without both identifiers or when the
    // queue is full. Any thread.
    bool add_file(uint64_t file_size, const uint8_t* cid, const uint8_t* gcid);
    // The file left the catalogue: a report still queued for it is dropped. Any thread.
    void remove_file(uint64_t file_size, const uint8_t* cid);

    // The whole catalogue to the selected hubs; false when the last exchange failed.
    bool send_all_to_hub();
    // One queued file to the selected hubs; false at the first hub that did not take it.
    bool report_file(const FileInfo& file);
    // Writes the catalogue's CID list; nothing happens for an empty catalogue.
    void save_filelist();
    // Film descriptions: of every catalogue file, and of one reported file.
    void send_all_to_sts();
    void send_a_file_to_sts(const FileInfo& file);

    // Connects to hub 0, 1 or 2 (another number means 0); false after three failed attempts.
    bool connect_phub(int hub, HubSocket& socket);
    bool reconnect_phub(HubSocket& socket, int hub);
    // One REPORTRCLIST exchange with hub `hub`, tried up to three times: after a refusal on the
    // same connection, after no answer on a new one (a late answer is never taken for the
    // answer to the next command). False when the connection could not be made again; the
    // socket is then closed.
    bool report_rclist(HubSocket& socket, int hub, const P2PCmdReportRcListEx& command);

    // The most files one REPORTRCLIST of this peer id can carry (818 for a 16-character id).
    static int32_t max_files_per_command(const std::string& peer_id);

    // Steady application time (ms) of the start of the last full report that succeeded; 0 until
    // then.
    uint64_t last_report_time_ms() const { return m_last_report_ms; }
    int queue_size() const { return m_queue.size(); }
    const ReportPeerRcSettings& settings() const { return m_settings; }

protected:
    void run() override;
    void wake_for_stop() override { m_queue.release_consumers(); }

private:
    std::unique_ptr<P2PCmdReportRcListEx> make_command() const;
    int first_hub() const { return m_settings.report_cnc_tel ? 1 : 0; }
    int last_hub() const { return m_settings.report_cnc_tel ? 2 : 0; }
    bool suppressed() const { return m_settings.allow_report_vod_resource != 0; }
    void append_recently_log(const FileInfo& file) const;
    void resolve_hubs();
    // Pops single files until a wait ends empty or a stop is asked for.
    void handle_queued_files();

    // Settings are changed (re-resolved) by the thread only.
    ReportPeerRcSettings m_settings;
    const HubContext m_context;
    const Timeouts m_timeouts;
    MovieInfoSender m_sts;
    // Single files, copied in by the producers and out by this thread.
    SDQueue<FileInfo> m_queue;
    PendingFiles m_pending;
    std::atomic<uint64_t> m_last_report_ms{0};  // written by the thread, read by anyone
};

}  // namespace tarn
