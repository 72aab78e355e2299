/*
 * Sends the BCIDs of complete catalogue files to the hub as INSERTBCID commands. The thread first
 * sends every file of a catalogue snapshot over one connection. It then pops files queued by
 * add_file and sends each over a new connection, skipping those that remove_file withdrew
 * meanwhile. BCIDs come from the file's .xcid side file when it matches the catalogued GCID and
 * size; otherwise they are recomputed from the file and written back.
 */
#include "distserver/hub/InsertServerRcHandler.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "common/AppClock.h"
#include "common/ConfigReader.h"
#include "common/FileInfo.h"
#include "common/Logging.h"
#include "common/SocketIo.h"
#include "distserver/catalogue/FileUtil.h"
#include "distserver/hub/HubSharedSettings.h"
#include "distserver/hub/HubSocket.h"
#include "p2scommand/P2SCipher.h"
#include "p2scommand/P2SCommandFactory.h"
#include "p2scommand/P2SCommandInsertBcid.h"
#include "p2scommand/P2SProtocol.h"

TARN_CLASS_LOGGER(InsertServerRcHandler)

namespace tarn {

namespace {

// Whether an INSERTBCID of `block_count` BCIDs, once padded and encrypted, fits the hub
// protocol's send buffer. Files of more than about 2450 blocks (about 4.8 GB) do not.
bool fits_send_buffer(const std::string& peer_id, uint64_t block_count) {
    // The unpadded length is checked first, so the 32-bit cast below only ever sees a value within
    // the buffer size.
    const uint64_t length =
        P2SCommandInsertBcid::encoded_length_for(peer_id.size(), block_count * kIdSize);
    if (length > kP2SSendBufferSize)
        return false;
    // The cipher pads only the body after the header, and the header plus the padded body must
    // still fit.
    const uint32_t body = static_cast<uint32_t>(length) - kP2SHeaderLength;
    return kP2SHeaderLength + P2SCipher::padded_length(body) <= kP2SSendBufferSize;
}

}  // namespace

InsertServerRcSettings InsertServerRcSettings::from_config(const ConfigReader& config,
                                                           const HubSharedSettings& shared) {
    InsertServerRcSettings s;
    s.allowed = config.get_int("distserver.insert.serverrc.to.hub.allowed", 0) == 1;
    s.hub = shared.hub;
    s.system_file_path = shared.system_file_path;
    s.product_tag = P2SCommandInsertBcid::product_tag(shared.product_major_version,
                                                      shared.product_build_number);
    s.hub_url_prefix = shared.hub_url_prefix;
    return s;
}

InsertServerRcHandler::InsertServerRcHandler(InsertServerRcSettings settings, HubContext context)
    : InsertServerRcHandler(std::move(settings), std::move(context), Timeouts()) {}

InsertServerRcHandler::InsertServerRcHandler(InsertServerRcSettings settings, HubContext context,
                                             Timeouts timeouts)
    : m_settings(std::move(settings)),
      m_context(std::move(context)),
      m_timeouts(timeouts),
      m_queue(m_settings.queue_capacity) {}

bool InsertServerRcHandler::add_file(const HubFileEntry& file) {
    // When sending is not allowed, run() exits at once, so nothing queued would ever be taken.
    if (!m_settings.allowed)
        return false;
    const PendingFiles::Key key(file.file_size, file.cid);
    // The file is marked before the push. If it were marked after, the thread could pop the file
    // before the mark exists, and take() would treat it as withdrawn.
    m_pending.queued(key);
    // Producers include the main thread: a full queue refuses at once.
    if (!m_queue.push(file, -1)) {
        m_pending.dropped(key);
        LOG4CPLUS_WARN(logger(), "insert serverrc queue is full, BCIDs of seedfile '"
                                     << file.path << "' are not sent.");
        return false;
    }
    return true;
}

void InsertServerRcHandler::remove_file(uint64_t file_size, const uint8_t* cid) {
    // A null CID is ignored. Otherwise kIdSize bytes are copied into the same (size, CID) key that
    // add_file used.
    if (cid == nullptr)
        return;
    ContentId id;
    std::memcpy(id.data(), cid, kIdSize);
    // Only the pending mark changes. The file stays queued and is dropped when run() pops it and
    // take() fails.
    m_pending.withdrawn(PendingFiles::Key(file_size, id));
}

std::string InsertServerRcHandler::xcid_path(const HubFileEntry& file) const {
    return FileUtil::side_file_path(m_settings.system_file_path, file.path, ".xcid");
}

bool InsertServerRcHandler::connect_hub(HubSocket& socket) {
    const HubEndpoint& hub = m_settings.hub;
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        // There are up to kConnectAttempts tries, with no pause between them except the connect
        // time-out itself.
        if (socket.connect(hub.address, hub.port, m_timeouts.connect_ms)) {
            // The connection's local address is offered as the server's external address only
            // while no external address is known.
            if (m_context.first_external_ip() == 0)
                m_context.note_external_ip(local_address_of(socket.fd()));
            return true;
        }
        LOG4CPLUS_WARN(logger(), "connect('" << hub.address << ":" << hub.port
                                             << "') return -1, errno=" << errno);
        if (stop_requested())
            break;
    }
    socket.close();
    return false;
}

bool InsertServerRcHandler::rebuild_xcid(const HubFileEntry& file, const std::string& xcid,
                                         std::vector<uint8_t>& bcids) const {
    uint8_t cid[kIdSize];
    uint8_t gcid[kIdSize];
    uint32_t cid_length = kIdSize;
    uint32_t gcid_length = kIdSize;
    uint32_t block_num = 0;
    // A failure of either hash, or a result of zero blocks, rejects the file; calc_gcid is also
    // handed the stop check.
    if (FileUtil::calc_cid(file.path, cid, &cid_length) != 0 ||
        FileUtil::calc_gcid(file.path, gcid, &gcid_length, &block_num, &bcids, nullptr,
                            [this] { return stop_requested(); }) != 0 ||
        block_num < 1) {
        LOG4CPLUS_WARN(logger(), "failed to calculate GCID of seedfile '" << file.path << "'");
        return false;
    }
    // A file changed since it was catalogued: its new blocks must not be filed under the GCID
    // peers know it by.
    if (std::memcmp(gcid, file.gcid.data(), kIdSize) != 0) {
        LOG4CPLUS_WARN(logger(), "seedfile '" << file.path
                                              << "' no longer has the GCID it is catalogued with, "
                                                 "its BCIDs are not sent.");
        return false;
    }
    if (FileUtil::write_xcid_file(xcid, cid, gcid, bcids.data(), static_cast<int32_t>(block_num),
                                  file.file_size) == 0) {
        LOG4CPLUS_INFO(logger(), "successfully create xcid file '" << xcid << "'");
    } else {
        // The BCIDs are in hand: they are sent anyway, the file is rebuilt next time.
        LOG4CPLUS_WARN(logger(), "failed to create xcid file '" << xcid << "'");
    }
    return true;
}

bool InsertServerRcHandler::load_bcids(const HubFileEntry& file,
                                       std::vector<uint8_t>& bcids) const {
    const std::string xcid = xcid_path(file);
    // Three cases lead to a rebuild: no side file, a side file that fails verification, or one
    // whose GCID or size differs from the catalogue's.
    if (!file_exists(xcid))
        return rebuild_xcid(file, xcid, bcids);
    const int block_num = FileUtil::verify_xcid_file(xcid);
    if (block_num < 1) {
        LOG4CPLUS_WARN(logger(),
                       "xcid file " << xcid << " contents corrupted, try to rebuild it not.");
        return rebuild_xcid(file, xcid, bcids);
    }
    uint8_t cid[kIdSize];
    uint8_t gcid[kIdSize];
    uint64_t size = 0;
    // The CID read back is not compared; only the GCID and the file size must match the catalogue
    // entry.
    if (!FileUtil::read_xcid_info(xcid, cid, kIdSize, gcid, kIdSize, &size) ||
        std::memcmp(gcid, file.gcid.data(), kIdSize) != 0 || size != file.file_size) {
        LOG4CPLUS_WARN(logger(), "xcid file " << xcid << " does not describe seedfile '"
                                              << file.path << "', try to rebuild it.");
        return rebuild_xcid(file, xcid, bcids);
    }
    // The buffer is block_num × kIdSize zero bytes, then filled by the read. A read failure skips
    // the file without a rebuild.
    bcids.assign(static_cast<size_t>(block_num) * kIdSize, 0);
    if (!FileUtil::read_bcid_blocks(xcid, bcids.data(), static_cast<uint32_t>(bcids.size()))) {
        LOG4CPLUS_WARN(logger(), "failed to read BCIDs from xcid file " << xcid);
        return false;
    }
    return true;
}

InsertServerRcHandler::SendResult InsertServerRcHandler::send_bcids(HubSocket& socket,
                                                                    const HubFileEntry& file) {
    // Known from the size alone: a film whose BCIDs no command can carry is neither read nor
    // hashed for them.
    const uint64_t block_num = FileUtil::calc_bcid_block_count(file.file_size);
    // A file that is too large returns skipped, not connection_lost, so a full-catalogue pass
    // moves on to the next file over the same connection.
    if (!fits_send_buffer(m_context.peer_id, block_num)) {
        LOG4CPLUS_WARN(logger(), "seedfile '" << file.path << "' has " << block_num
                                              << " BCIDs, more than one INSERTBCID can carry, "
                                                 "its BCIDs are not sent.");
        return SendResult::skipped;
    }
    std::vector<uint8_t> bcids;
    if (!load_bcids(file, bcids))
        return SendResult::skipped;
    // The hub files the BCIDs under the GCID, which goes into the identifier field.
    const P2SCommandInsertBcid command(m_context.peer_id, file.gcid.data(), std::move(bcids),
                                       m_settings.product_tag);
    const HubEndpoint& hub = m_settings.hub;
    // Each failed send closes and reopens the connection before trying again. After kSendAttempts
    // failures the file is skipped, and the last reopened socket stays open for the next file.
    for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
        if (P2SCommandFactory::send_p2s_command(socket.fd(), &command, m_timeouts.exchange_ms)) {
            LOG4CPLUS_INFO(logger(), "successfully send INSERTBCID to hub #" << hub.address);
            return SendResult::sent;
        }
        // A late answer would be taken for the next command's: always go on afresh.
        socket.close();
        if (stop_requested())
            return SendResult::connection_lost;
        if (!connect_hub(socket)) {
            LOG4CPLUS_WARN(logger(), hub.address << " failed, and failed to connect it again!!");
            return SendResult::connection_lost;
        }
    }
    return SendResult::skipped;
}

void InsertServerRcHandler::insert_all_seedfiles() {
    // The pass works on a snapshot, so the main thread can change the catalogue while this long
    // pass hashes and sends.
    const std::vector<HubFileEntry> files = CatalogueSnapshot::take(m_context.catalogue);
    if (files.empty()) {
        LOG4CPLUS_INFO(logger(), "no seedfile to insert serverrc to hub!");
        return;
    }
    HubSocket socket;
    if (!connect_hub(socket)) {
        LOG4CPLUS_WARN(logger(), "can not connect to hub");
        return;
    }
    for (const HubFileEntry& file : files) {
        if (stop_requested() || send_bcids(socket, file) == SendResult::connection_lost)
            break;
    }
}

bool InsertServerRcHandler::insert_one(const HubFileEntry& file) {
    HubSocket socket;
    if (!connect_hub(socket)) {
        LOG4CPLUS_WARN(logger(), "can not connect to hub");
        return false;
    }
    return send_bcids(socket, file) == SendResult::sent;
}

void InsertServerRcHandler::run() {
    if (!m_settings.allowed) {
        LOG4CPLUS_INFO(logger(), "insert serverrc to hub not allowed, so insert handler exit now.");
        return;
    }
    if (m_settings.hub_url_prefix.empty()) {
        LOG4CPLUS_WARN(logger(), "hub url prefix not specified in configuration!!");
        return;
    }
    LOG4CPLUS_INFO(logger(), "InsertServerRc handler started now.");
    // The whole catalogue is sent before the queue is read, so files announced meanwhile wait in
    // the queue. A file that is both in the snapshot and queued can be sent twice.
    insert_all_seedfiles();
    int64_t last_resolve = m_context.clock.steady_seconds();
    while (!stop_requested()) {
        HubFileEntry file;
        // The pop waits at most queue_wait_ms, so between files a stop request and the hourly
        // resolve are checked at least that often.
        if (m_queue.pop(file, m_timeouts.queue_wait_ms)) {
            // take() fails for a file that remove_file withdrew after add_file queued it.
            if (m_pending.take(PendingFiles::Key(file.file_size, file.cid))) {
                insert_one(file);
            } else {
                LOG4CPLUS_INFO(logger(), "seedfile '" << file.path
                                                      << "' left the catalogue before its "
                                                         "BCIDs were sent.");
            }
        } else if (wait_stop(0)) {
            break;
        }
        const int64_t now = m_context.clock.steady_seconds();
        // The test is strictly greater than kResolveIntervalSeconds. With 3600, a resolve at 100 s
        // is next done at the first check after 3700 s.
        if (now - last_resolve > kResolveIntervalSeconds) {
            // Only the handler's own copy of the hub endpoint is refreshed. A failed resolve
            // leaves the address empty, and connects fail until the next resolve succeeds.
            m_settings.hub.resolve();
            last_resolve = now;
        }
    }
    LOG4CPLUS_INFO(logger(), "InsertServerRc handler stopped!");
}

}  // namespace tarn
