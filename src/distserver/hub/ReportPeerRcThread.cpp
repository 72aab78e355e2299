/*
 * Runs the thread that tells the resource hubs which files this server offers. Producers on any
 * thread call add_file and remove_file. Both mark the file's key in m_pending, and the thread
 * takes from m_queue only the files still pending, reporting each to the selected hubs and the
 * film-description service. Between queue waits, run sends the whole catalogue in chunks on its
 * first pass and then once per interval, rewrites the CID list on its own interval, and
 * re-resolves the hub addresses hourly. Each exchange goes through report_rclist, which retries
 * and replaces the connection when a hub does not answer.
 */
#include "distserver/hub/ReportPeerRcThread.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "common/AppClock.h"
#include "common/AtomicFile.h"
#include "common/ConfigReader.h"
#include "common/LocalTime.h"
#include "common/Logging.h"
#include "common/RegularFile.h"
#include "common/SocketIo.h"
#include "common/Text.h"
#include "common/UniqueFd.h"
#include "distserver/catalogue/SeedFileList.h"
#include "distserver/hub/HubSharedSettings.h"
#include "distserver/hub/HubSocket.h"
#include "p2pcommand/P2PCmdReportRcListEx.h"
#include "p2scommand/P2SCipher.h"
#include "p2scommand/P2SCommand.h"
#include "p2scommand/P2SCommandFactory.h"
#include "p2scommand/P2SProtocol.h"

TARN_CLASS_LOGGER(ReportPeerRcThread)

namespace tarn {

namespace {

// Default port handed to every hub endpoint, all of which share the one port key.
constexpr int32_t kDefaultPhubPort = 80;
// Default files per REPORTRCLIST; the constructor also falls back to it when the setting is below
// 1.
constexpr int32_t kDefaultMaxFiles = 30;

std::string hub_name(const HubEndpoint& hub) {
    return hub.address + ":" + std::to_string(hub.port);
}

// add_file, remove_file and handle_queued_files all build keys this way, so their marks on
// m_pending meet. The same CID with another size is another key.
PendingFiles::Key key_of(uint64_t size, const ContentId& cid) {
    return PendingFiles::Key(size, cid);
}

}  // namespace

// Only reads the values; the constructor bounds them. cid_list_file is not read here and keeps its
// default. The interval, the vod switch, the upload port and the product flag come from the shared
// settings.
ReportPeerRcSettings ReportPeerRcSettings::from_config(const ConfigReader& config,
                                                       const HubSharedSettings& shared) {
    ReportPeerRcSettings s;
    // The key order fixes the hub numbers 0, 1 and 2 that first_hub and last_hub select.
    const char* const keys[kHubCount] = {"distserver.phub.server", "distserver.tel.phub.server",
                                         "distserver.cnc.phub.server"};
    for (int h = 0; h < kHubCount; ++h) {
        s.hubs[h] = HubEndpoint::from_config(config, keys[h], "127.0.0.1",
                                             "distserver.phub.server.port", kDefaultPhubPort);
    }
    // Any non-zero value moves the reports from hub 0 to hubs 1 and 2.
    s.report_cnc_tel = config.get_int("distserver.reportrc.cnc.tel", 0) != 0;
    s.maxfile_onetime = config.get_int("distserver.reportrc.maxfile.onetime", kDefaultMaxFiles);
    s.interval_minutes = shared.reportrc_interval_minutes;
    s.save2file_interval_minutes = config.get_int("distserver.save2file.interval.minutes", 10);
    s.action_queue_capacity = config.get_int("distserver.reportrc.action.queue.capacity", 1000);
    s.recently_log_file =
        config.get_string("distserver.reportrc.recently.log.file", "../stat/reportrc_recently.log");
    s.snapshot_file = config.get_string("distserver.reportrc.totally.report.snapshot",
                                        "../stat/reportrc_total_snapshot");
    s.allow_report_vod_resource = shared.allow_report_vod_resource;
    s.upload_port = shared.upload_port;
    s.product_flag = shared.product_flag;
    s.sts = StsSettings::from_config(config, shared);
    return s;
}

ReportPeerRcThread::ReportPeerRcThread(ReportPeerRcSettings settings, HubContext context)
    : ReportPeerRcThread(std::move(settings), std::move(context), Timeouts()) {}

// m_sts and m_queue are built from m_settings, which is declared before them and so is already
// moved in. The bounds below act on the member copy.
ReportPeerRcThread::ReportPeerRcThread(ReportPeerRcSettings settings, HubContext context,
                                       Timeouts timeouts)
    : m_settings(std::move(settings)),
      m_context(std::move(context)),
      m_timeouts(timeouts),
      m_sts(m_settings.sts, m_context, {timeouts.connect_ms, timeouts.exchange_ms}),
      m_queue(m_settings.action_queue_capacity) {
    // The checks run in order. For example, 0 becomes 30, and 30 then stays unless one command
    // carries fewer.
    if (m_settings.maxfile_onetime < 1) {
        LOG4CPLUS_WARN(logger(), "distserver.reportrc.maxfile.onetime is invalid: "
                                     << m_settings.maxfile_onetime << ", " << kDefaultMaxFiles
                                     << " files go into one report.");
        m_settings.maxfile_onetime = kDefaultMaxFiles;
    }
    // A chunk that cannot be encoded would make every full report fail, interval after interval.
    const int32_t fitting = std::max(max_files_per_command(m_context.peer_id), 1);
    if (m_settings.maxfile_onetime > fitting) {
        LOG4CPLUS_WARN(logger(), "distserver.reportrc.maxfile.onetime "
                                     << m_settings.maxfile_onetime
                                     << " does not fit one REPORTRCLIST, " << fitting
                                     << " files go into one report.");
        m_settings.maxfile_onetime = fitting;
    }
    // An interval of 0 would send the whole catalogue every few seconds.
    if (m_settings.interval_minutes < 1) {
        LOG4CPLUS_WARN(logger(), "distserver.reportrc.interval.minutes is invalid: "
                                     << m_settings.interval_minutes << ", 60 is taken.");
        m_settings.interval_minutes = 60;
    }
    // A save interval below 1 becomes 10 minutes.
    if (m_settings.save2file_interval_minutes < 1) {
        LOG4CPLUS_WARN(logger(), "distserver.save2file.interval.minutes is invalid: "
                                     << m_settings.save2file_interval_minutes << ", 10 is taken.");
        m_settings.save2file_interval_minutes = 10;
    }
}

// Encodes an empty probe and a probe holding one file; the difference is the cost of one file.
// From the resulting upper estimate, it counts down until padding still fits. Hypothetical
// numbers: a 1000-byte buffer, an empty length of 100 and 40 bytes per file give (1000-100)/40 =
// 22. That estimate is lowered while the padded body pushes the total past 1000.
int32_t ReportPeerRcThread::max_files_per_command(const std::string& peer_id) {
    P2PCmdReportRcListEx probe;
    probe.m_peerid = peer_id;
    const uint32_t empty = probe.encoded_length();
    // These identifiers only measure how much one file adds to the encoded length.
    const uint8_t id[kIdSize] = {};
    probe.add_rc(0, id, id);
    const uint32_t per_file = probe.encoded_length() - empty;
    // Padded and encrypted, the command's body must fit the send buffer behind its header.
    const auto fits = [&](uint32_t files) {
        // The header travels unencrypted; only the body is padded by the cipher.
        const uint32_t body = empty + per_file * files - kP2SHeaderLength;
        return kP2SHeaderLength + P2SCipher::padded_length(body) <= kP2SSendBufferSize;
    };
    // The estimate ignores padding, so it can only be too high. An empty command that already
    // fills the buffer yields 0.
    uint32_t files = empty < kP2SSendBufferSize ? (kP2SSendBufferSize - empty) / per_file : 0;
    while (files > 0 && !fits(files))
        --files;
    return static_cast<int32_t>(files);
}

// The identifiers are copied, so the caller's buffers need only live through the call.
bool ReportPeerRcThread::add_file(uint64_t file_size, const uint8_t* cid, const uint8_t* gcid) {
    if (cid == nullptr || gcid == nullptr) {
        LOG4CPLUS_ERROR(logger(), "add_file with invalid cid or gcid in cmd ");
        return false;
    }
    FileInfo file;
    file.file_size = file_size;
    std::memcpy(file.cid.data(), cid, kIdSize);
    std::memcpy(file.gcid.data(), gcid, kIdSize);
    const PendingFiles::Key key = key_of(file_size, file.cid);
    // The key is marked before the push, so a pop that follows at once already finds it pending. A
    // refused push takes the mark back.
    m_pending.queued(key);
    // Producers include the main thread: a full queue refuses at once, and the next full report
    // carries the file anyway.
    if (!m_queue.push(file, -1)) {
        m_pending.dropped(key);
        LOG4CPLUS_WARN(logger(), "reportrc action queue is full, file (cid="
                                     << hex_encode(cid, kIdSize) << ", filesize=" << file_size
                                     << ") waits for the next full report.");
        return false;
    }
    LOG4CPLUS_INFO(logger(), "ReportPeerRcThread::add_file,added a task.");
    return true;
}

// Leaves the queue untouched. The queued entry stays, and handle_queued_files skips it when the
// withdrawn key can no longer be taken. A null CID does nothing.
void ReportPeerRcThread::remove_file(uint64_t file_size, const uint8_t* cid) {
    if (cid == nullptr)
        return;
    ContentId id;
    std::memcpy(id.data(), cid, kIdSize);
    m_pending.withdrawn(key_of(file_size, id));
}

// Each command gets the next sequence number. send_all_to_hub builds one per chunk once and
// resends it unchanged to every hub.
std::unique_ptr<P2PCmdReportRcListEx> ReportPeerRcThread::make_command() const {
    auto command = std::make_unique<P2PCmdReportRcListEx>();
    command->set_header(kReportVersion, P2SCommand::next_sequence());
    command->m_peerid = m_context.peer_id;
    command->m_external_ip = m_context.first_external_ip();
    command->m_upload_port = m_settings.upload_port;
    command->m_product_flag = m_settings.product_flag;
    return command;
}

// Up to three attempts on one endpoint; a stop ends them early. On success the exchange timeout is
// set for sending and receiving, and the socket's local address is noted as an external IP. On
// failure the socket is left closed.
bool ReportPeerRcThread::connect_phub(int hub, HubSocket& socket) {
    if (hub < 0 || hub >= ReportPeerRcSettings::kHubCount) {
        LOG4CPLUS_WARN(logger(), "phubmod is invalid:" << hub << ", so use default value!");
        hub = 0;
    }
    const HubEndpoint& endpoint = m_settings.hubs[hub];
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        if (socket.connect(endpoint.address, endpoint.port, m_timeouts.connect_ms)) {
            socket.set_timeouts(m_timeouts.exchange_ms, m_timeouts.exchange_ms);
            m_context.note_external_ip(local_address_of(socket.fd()));
            return true;
        }
        LOG4CPLUS_WARN(logger(),
                       "connect('" << endpoint.address << "') return -1, errno=" << errno);
        if (stop_requested())
            break;
    }
    socket.close();
    return false;
}

// Closing first drops the old connection and anything still arriving on it.
bool ReportPeerRcThread::reconnect_phub(HubSocket& socket, int hub) {
    socket.close();
    if (connect_phub(hub, socket))
        return true;
    LOG4CPLUS_WARN(logger(), "can not connect to phub " << hub_name(m_settings.hubs[hub]));
    return false;
}

// When suppressed, returns true without touching the socket, which may never have been opened.
// Otherwise there are three attempts. No answer leads to a reconnect before the next attempt; a
// refusal is retried on the same connection. For example: no answer, reconnect, refused, accepted
// gives true.
bool ReportPeerRcThread::report_rclist(HubSocket& socket, int hub,
                                       const P2PCmdReportRcListEx& command) {
    if (suppressed()) {
        LOG4CPLUS_DEBUG(logger(),
                        "because allow report vod resource conf is not 0, so do not "
                        "report to hub!!!");
        return true;
    }
    for (int attempt = 0; attempt < kExchangeAttempts; ++attempt) {
        // The first attempt is always made; a stop is only checked before a retry.
        if (attempt > 0 && stop_requested())
            return false;
        const std::unique_ptr<P2PSCmdResponse> response =
            P2SCommandFactory::send_p2ps_command(socket.fd(), &command, m_timeouts.exchange_ms);
        if (!response) {
            LOG4CPLUS_WARN(logger(), "send cmd to phub failed or receive response failed.");
            // An answer that comes after the time-out would be read as the answer to whatever
            // is sent next on this connection: the next attempt goes over a new one.
            if (attempt + 1 < kExchangeAttempts &&
                (stop_requested() || !reconnect_phub(socket, hub)))
                return false;
        } else if (response->m_is_succ == 0) {
            LOG4CPLUS_WARN(logger(), "succesfully receive phub response, but m_is_succ="
                                         << static_cast<int>(response->m_is_succ));
        } else {
            return true;
        }
    }
    return false;
}

// Takes one snapshot of the catalogue. An empty one returns false and leaves the last report time
// as it was.
bool ReportPeerRcThread::send_all_to_hub() {
    LOG4CPLUS_DEBUG(logger(), "ReportPeerRcThread::send_all_to_hub() called.");
    const std::vector<HubFileEntry> files = CatalogueSnapshot::take(m_context.catalogue);
    if (files.empty()) {
        LOG4CPLUS_INFO(logger(), "seedfile count is 0, so reportrc thread exit immediatly.");
        return false;
    }
    const uint64_t start_ms = m_context.clock.steady_ms();
    AtomicFileWriter snapshot;
    if (!m_settings.snapshot_file.empty() && !snapshot.open(m_settings.snapshot_file)) {
        LOG4CPLUS_WARN(logger(), "can not open totally-reportrc snapshot file '"
                                     << m_settings.snapshot_file << "' in write mode!");
    }

    // Chunks by catalogue position; a chunk whose files are all left out is still sent.
    const size_t per_chunk = static_cast<size_t>(m_settings.maxfile_onetime);
    // Ceiling division. For example, 65 files at 30 per chunk give (65+29)/30 = 3 chunks:
    // positions 0-29, 30-59 and 60-64.
    const size_t chunk_count = (files.size() + per_chunk - 1) / per_chunk;
    std::vector<std::unique_ptr<P2PCmdReportRcListEx>> chunks;
    // Lines of the files each chunk carries; written to the snapshot only once a hub accepts that
    // chunk.
    std::vector<std::string> chunk_lines(chunk_count);
    for (size_t j = 0; j < chunk_count; ++j) {
        chunks.push_back(make_command());
        const size_t end = std::min((j + 1) * per_chunk, files.size());
        for (size_t pos = j * per_chunk; pos < end; ++pos) {
            const HubFileEntry& file = files[pos];
            if (file.is_part_file || file.nopub) {
                LOG4CPLUS_INFO(logger(), file.path << " is hotfile or not complate file!!");
                continue;
            }
            chunks[j]->add_rc(file.file_size, file.cid.data(), file.gcid.data());
            chunk_lines[j] +=
                hex_encode(file.cid.data(), kIdSize) + ", " + std::to_string(file.file_size) + "\n";
        }
        LOG4CPLUS_INFO(
            logger(), "report_rclist_vec[" << j << "].get_rc_count()" << chunks[j]->get_rc_count());
    }

    // Holds only the outcome of the latest exchange. Earlier failures do not count if the final
    // chunk to the final hub is accepted.
    bool last_ok = false;
    for (int h = first_hub(); h <= last_hub() && !stop_requested(); ++h) {
        const HubEndpoint& hub = m_settings.hubs[h];
        HubSocket socket;
        // Suppressed reports make no connection at all; each exchange succeeds at once.
        if (!suppressed() && !connect_phub(h, socket)) {
            LOG4CPLUS_WARN(logger(), "can not connect to phub " << h << ":" << hub_name(hub));
            continue;
        }
        for (size_t j = 0; j < chunk_count; ++j) {
            if (stop_requested())
                break;
            const size_t first = j * per_chunk;
            const size_t last = std::min((j + 1) * per_chunk, files.size()) - 1;
            LOG4CPLUS_INFO(logger(), "report_rclist_vec[" << j << "].get_rc_count()"
                                                          << chunks[j]->get_rc_count());
            last_ok = report_rclist(socket, h, *chunks[j]);
            if (last_ok) {
                if (snapshot.is_open())
                    snapshot.write(chunk_lines[j]);
                LOG4CPLUS_INFO(logger(), "successfully report #" << first << "-" << last
                                                                 << " peer-res to phub server #"
                                                                 << h << ":" << hub.address);
                continue;
            }
            LOG4CPLUS_WARN(logger(), "report peer-res #" << first << "-" << last << " to phub # "
                                                         << h << ":" << hub.address << " failed.");
            // A connection the exchange could not make again is not tried once more.
            if (stop_requested() || !socket.is_open() || !reconnect_phub(socket, h))
                break;
        }
    }
    // A report cut short by a stop is no report of the whole catalogue.
    if (last_ok && !stop_requested())
        m_last_report_ms = start_ms;
    // The snapshot is committed even when some chunks failed; it then lists only the chunks that
    // hubs accepted.
    if (snapshot.is_open() && !snapshot.commit()) {
        LOG4CPLUS_WARN(logger(), "can not write totally-reportrc snapshot file '"
                                     << m_settings.snapshot_file << "', errno=" << errno);
    }
    return last_ok;
}

// Has no stop check. With hubs 1 and 2 selected, a failure at hub 1 leaves hub 2 untried. Each hub
// that takes the file adds its own line to the recent log, including when reports are suppressed.
bool ReportPeerRcThread::report_file(const FileInfo& file) {
    const std::unique_ptr<P2PCmdReportRcListEx> command = make_command();
    command->add_rc(file.file_size, file.cid.data(), file.gcid.data());
    for (int h = first_hub(); h <= last_hub(); ++h) {
        const HubEndpoint& hub = m_settings.hubs[h];
        HubSocket socket;
        if (!suppressed() && !connect_phub(h, socket)) {
            LOG4CPLUS_WARN(logger(), "can not connect to phub " << h << ":" << hub_name(hub));
            return false;
        }
        if (!report_rclist(socket, h, *command)) {
            LOG4CPLUS_WARN(logger(),
                           "report peer-res # phub" << h << ":" << hub.address << " failed.");
            return false;
        }
        append_recently_log(file);
        LOG4CPLUS_INFO(logger(), "successfully report # phub" << h << ":" << hub.address);
    }
    return true;
}

// Opens the log afresh for each line; an empty path turns it off. A line holds the hex CID, the
// size and the wall-clock time.
void ReportPeerRcThread::append_recently_log(const FileInfo& file) const {
    const std::string& path = m_settings.recently_log_file;
    if (path.empty())
        return;
    const UniqueFd fd = open_append_file(path);
    if (!fd) {
        report_refused_write(path, errno);
        LOG4CPLUS_WARN(logger(),
                       "can not open reportrc filelist log file '" << path << "' in append mode!");
        return;
    }
    // One write per line: lines of an appended log never interleave or tear.
    const std::string line = hex_encode(file.cid.data(), kIdSize) + ", " +
                             std::to_string(file.file_size) + ", " +
                             time_string(m_context.clock.wall_now()) + "\n";
    if (!append_whole(fd.get(), line)) {
        LOG4CPLUS_WARN(logger(),
                       "write reportrc filelist log file '" << path << "' failed, errno=" << errno);
    }
}

// An empty catalogue leaves any earlier list in place. Part files and unpublished files are listed
// too, since no filter applies. The separator is "," without the space the snapshot lines use.
void ReportPeerRcThread::save_filelist() {
    if (m_context.catalogue.size() == 0) {
        LOG4CPLUS_INFO(logger(), "seedfile count is 0, so reportrc thread exit immediatly.");
        return;
    }
    // A catalogue whose every record cleaning set aside lists nothing: the list is then empty.
    const std::vector<HubFileEntry> files = CatalogueSnapshot::take(m_context.catalogue);
    AtomicFileWriter out;
    if (!out.open(m_settings.cid_list_file)) {
        LOG4CPLUS_DEBUG(logger(), "can not open cid list file '" << m_settings.cid_list_file
                                                                 << "', errno=" << errno);
        return;
    }
    for (const HubFileEntry& file : files) {
        out.write(hex_encode(file.cid.data(), kIdSize) + "," + std::to_string(file.file_size) +
                  "\n");
    }
    if (!out.commit()) {
        LOG4CPLUS_WARN(logger(), "can not write cid list file '" << m_settings.cid_list_file
                                                                 << "', errno=" << errno);
    }
}

// Sends every catalogue file, but only when only_media_file is set. A stop ends the loop between
// files.
void ReportPeerRcThread::send_all_to_sts() {
    if (!m_settings.sts.only_media_file) {
        LOG4CPLUS_DEBUG(logger(),
                        "send_all_to_sts direct return because "
                        "distserver.load.only.media.file is 0");
        return;
    }
    for (const HubFileEntry& file : CatalogueSnapshot::take(m_context.catalogue)) {
        if (stop_requested())
            break;
        m_sts.send_movie_file_to_sts(file);
    }
}

// Looks the file up by size and CID and works from a copy of the record. A missing record, or one
// whose CID or size differs from the file, is logged and skipped.
void ReportPeerRcThread::send_a_file_to_sts(const FileInfo& file) {
    if (!m_settings.sts.only_media_file) {
        LOG4CPLUS_DEBUG(logger(),
                        "send_a_file_to_sts direct return because "
                        "distserver.load.only.media.file is 0");
        return;
    }
    const SeedFileList& catalogue = m_context.catalogue;
    const int index = catalogue.find_by_cid(file.file_size, file.cid.data());
    const std::unique_ptr<SeedFileInfo> record = index >= 0 ? catalogue.copy_at(index) : nullptr;
    if (!record || record->m_cid != file.cid || record->m_file_size != file.file_size) {
        LOG4CPLUS_WARN(logger(), "send_a_file_to_sts, can not get seed_file from index:"
                                     << index << ", cid:" << hex_encode(file.cid.data(), kIdSize)
                                     << ", filesize:" << file.file_size
                                     << ", gcid:" << hex_encode(file.gcid.data(), kIdSize));
        return;
    }
    m_sts.send_movie_file_to_sts(HubFileEntry::from(*record));
}

// Refreshes the address of each of the three hubs, selected or not, and the film-description
// service's addresses.
void ReportPeerRcThread::resolve_hubs() {
    for (HubEndpoint& hub : m_settings.hubs)
        hub.resolve();
    m_sts.resolve();
}

// Each pop waits up to queue_wait_ms, and only an empty wait ends the loop. A steady stream of
// files therefore holds back the periodic work in run.
void ReportPeerRcThread::handle_queued_files() {
    FileInfo file;
    while (!stop_requested() && m_queue.pop(file, m_timeouts.queue_wait_ms)) {
        if (!m_pending.take(key_of(file.file_size, file.cid))) {
            LOG4CPLUS_INFO(logger(), "file (cid=" << hex_encode(file.cid.data(), kIdSize)
                                                  << ", filesize=" << file.file_size
                                                  << ") left the catalogue before its report.");
            continue;
        }
        report_file(file);
        send_a_file_to_sts(file);
    }
}

// The first pass does the full report, the descriptions and the CID list at once. Later passes use
// strict intervals: with 60 minutes, the report waits until more than 3600 seconds have passed.
// wait_stop(0) does not sleep; the queue wait paces the loop.
void ReportPeerRcThread::run() {
    LOG4CPLUS_DEBUG(logger(), "ReportPeerRc thread started now.");
    bool first_pass = true;
    int64_t last_report = m_context.clock.steady_seconds();
    int64_t last_save = last_report;
    int64_t last_resolve = last_report;
    for (;;) {
        handle_queued_files();
        int64_t now = m_context.clock.steady_seconds();
        if (!stop_requested() &&
            (first_pass || now - last_report > int64_t(m_settings.interval_minutes) * 60)) {
            // Set before sending, so a failed report is only retried once the next interval has
            // passed.
            last_report = now;
            send_all_to_hub();
            send_all_to_sts();
        }
        now = m_context.clock.steady_seconds();
        if (first_pass || now - last_save > int64_t(m_settings.save2file_interval_minutes) * 60) {
            last_save = now;
            save_filelist();
            // Cleared here because this block always runs on the first pass, including when a stop
            // skipped the report above it.
            first_pass = false;
        }
        // No re-resolution on the first pass; the first one comes after an hour.
        if (now - last_resolve > kResolveIntervalSeconds) {
            resolve_hubs();
            last_resolve = now;
        }
        if (wait_stop(0))
            break;
    }
    LOG4CPLUS_WARN(logger(), "ReportPeerRcThread stopped!");
}

}  // namespace tarn
