/*
 * Runs the peer-count worker: the main thread queues a CID, GCID and size through
 * query_peerrc_count, and the thread pops each request, asks the stat hub over a fresh connection
 * how many peers hold the file, and writes the count as a 36-byte record into the notification
 * pipe. Both sides do nothing when the feature is disabled. The stat hub endpoint is re-resolved
 * periodically from the loop, and the first successful connection records the local address in the
 * shared context.
 */
#include "distserver/hub/QueryPeerRcCountHandler.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "common/AppClock.h"
#include "common/ConfigReader.h"
#include "common/Logging.h"
#include "common/SocketIo.h"
#include "common/Text.h"
#include "distserver/hub/HubSharedSettings.h"
#include "distserver/hub/HubSocket.h"
#include "distserver/hub/PeerCountResult.h"
#include "p2scommand/P2SCommandCountPeerRc.h"
#include "p2scommand/P2SCommandFactory.h"
#include "p2scommand/P2SCommandIntResp.h"

TARN_CLASS_LOGGER(QueryPeerRcCountHandler)

namespace tarn {

namespace {

// True when all kIdSize bytes are zero; such a CID or GCID is refused as a query.
bool is_zero_id(const uint8_t* id) {
    for (size_t i = 0; i < kIdSize; ++i) {
        if (id[i] != 0)
            return false;
    }
    return true;
}

}  // namespace

QueryPeerRcCountSettings QueryPeerRcCountSettings::from_config(const ConfigReader& config,
                                                               const HubSharedSettings& shared) {
    QueryPeerRcCountSettings s;
    // Enabled only for the exact value 1; an unset flag counts as 0.
    s.enabled = shared.peerrc_count_enabled.value_or(0) == 1;
    // Capacity defaults to 512 requests.
    s.queue_capacity = config.get_int("distserver.reportrc.request.queue.capacity", 512);
    s.queue_wait_ms = shared.stathub_queue_wait_ms;
    s.stat_hub = shared.stat_hub;
    return s;
}

QueryPeerRcCountHandler::QueryPeerRcCountHandler(QueryPeerRcCountSettings settings,
                                                 HubContext context, PipeWriter pipe)
    : QueryPeerRcCountHandler(std::move(settings), std::move(context), std::move(pipe),
                              Timeouts()) {}

// m_queue is sized from m_settings, not from the moved-from parameter, so this relies on
// m_settings being declared, and thus initialised, before m_queue.
QueryPeerRcCountHandler::QueryPeerRcCountHandler(QueryPeerRcCountSettings settings,
                                                 HubContext context, PipeWriter pipe,
                                                 Timeouts timeouts)
    : m_settings(std::move(settings)),
      m_context(std::move(context)),
      m_pipe(std::move(pipe)),
      m_timeouts(timeouts),
      m_queue(m_settings.queue_capacity) {}

bool QueryPeerRcCountHandler::query_peerrc_count(const uint8_t* cid, const uint8_t* gcid,
                                                 uint64_t file_size) {
    // Disabled handlers refuse silently, matching run(), which then never drains the queue.
    if (!m_settings.enabled)
        return false;
    // Null or all-zero ids and a zero size are refused before anything is queued.
    if (cid == nullptr || gcid == nullptr || is_zero_id(cid) || is_zero_id(gcid) ||
        file_size == 0) {
        LOG4CPLUS_WARN(logger(), "invalid parameters in query_peerrc_count() function!");
        return false;
    }
    CIDDownTimesCmd action;
    std::memcpy(action.cid.data(), cid, kIdSize);
    std::memcpy(action.gcid.data(), gcid, kIdSize);
    action.file_size = file_size;
    // The catalogue asks from the main thread: a full queue refuses at once.
    if (!m_queue.push(action, -1)) {
        LOG4CPLUS_WARN(logger(), "push query_peerrc_count cmd to queue failed.");
        return false;
    }
    return true;
}

bool QueryPeerRcCountHandler::connect_hub(HubSocket& socket) {
    const HubEndpoint& hub = m_settings.stat_hub;
    if (hub.address.empty()) {
        LOG4CPLUS_WARN(logger(), "!! stat hub ip address is empty, please update configuration.");
        return false;
    }
    // Up to kConnectAttempts tries; a stop request between failed tries ends them early.
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        if (socket.connect(hub.address, hub.port, m_timeouts.connect_ms)) {
            // Only the first successful connection of this handler's life records its local
            // address.
            if (!m_local_address_noted) {
                m_local_address_noted = true;
                m_context.note_external_ip(local_address_of(socket.fd()));
            }
            return true;
        }
        if (stop_requested())
            break;
    }
    LOG4CPLUS_WARN(logger(), "connect stat hub(" << hub.address << ") failed.");
    return false;
}

int32_t QueryPeerRcCountHandler::count_peer_resources(const CIDDownTimesCmd& action) {
    const std::string hex = hex_encode(action.cid.data(), kIdSize);
    LOG4CPLUS_INFO(logger(), "begin to handle count-peerrc cmd: CID=" << hex << ", filesize="
                                                                      << action.file_size);
    bool answered = false;
    int32_t count = -1;
    {
        HubSocket socket;
        if (connect_hub(socket)) {
            const P2SCommandCountPeerRc command(m_context.peer_id, action.cid.data(),
                                                action.gcid.data(), action.file_size,
                                                static_cast<uint64_t>(m_context.clock.wall_now()));
            std::unique_ptr<P2SCommand> answer =
                P2SCommandFactory::send_p2s_command(socket.fd(), &command, m_timeouts.exchange_ms);
            // Any answer that is not an integer response, including none at all, counts as a
            // failure.
            const auto* response = dynamic_cast<const P2SCommandIntResp*>(answer.get());
            if (response == nullptr) {
                LOG4CPLUS_WARN(logger(),
                               "send cmd 'COUNTPEERRC' to stat-hub failed or can not "
                               "receive response. ");
            } else if (response->m_is_succ == 0) {
                LOG4CPLUS_WARN(logger(), "succesfully receive stat-hub '"
                                             << response->cmd_name()
                                             << "', but m_is_succ=" << int(response->m_is_succ));
            } else {
                answered = true;
                count = static_cast<int32_t>(response->m_value);
            }
        }
    }
    // No answer or an unsuccessful one returns -1 and writes nothing.
    if (!answered) {
        LOG4CPLUS_WARN(logger(), "send 'COUNTPEERRC' cmd to stat-hub failed on CID=" << hex);
        return -1;
    }
    LOG4CPLUS_INFO(logger(), "online peerrc count is " << count << " on CID=" << hex
                                                       << " after query stat-hub.");
    // A negative count from the hub is logged above but returned as -1 and not written.
    if (count < 0)
        return -1;
    PeerCountResult result;
    std::memcpy(result.m_cid, action.cid.data(), kIdSize);
    result.m_file_size = action.file_size;
    result.m_count = count;
    // Example: a count of 7 yields the 36-byte record holding type 3, the CID, the file size and
    // 7.
    const std::string record = encode_pipe_record(result);
    // An absent pipe writer counts as -1 bytes written; a short write is only logged, and the
    // count is still returned.
    const int64_t written = m_pipe ? m_pipe(record.data(), record.size()) : -1;
    if (written != static_cast<int64_t>(record.size())) {
        LOG4CPLUS_WARN(logger(), "!! try to write " << record.size()
                                                    << " bytes of peerrc-count result, but only "
                                                       "written "
                                                    << written << " bytes.");
    }
    return count;
}

void QueryPeerRcCountHandler::run() {
    if (!m_settings.enabled) {
        LOG4CPLUS_INFO(logger(),
                       "query peerRc count processing disabled, so query handler will not run!");
        return;
    }
    LOG4CPLUS_INFO(logger(), "query peerRc count handler thread started now.");
    int64_t last_resolve = m_context.clock.steady_seconds();
    while (!stop_requested()) {
        CIDDownTimesCmd action;
        // Pop waits up to queue_wait_ms; when it times out, wait_stop(0) checks for a stop without
        // waiting.
        if (m_queue.pop(action, m_settings.queue_wait_ms)) {
            // Actions of any other type are logged and dropped.
            if (action.type == kCountPeerRc) {
                count_peer_resources(action);
            } else {
                LOG4CPLUS_WARN(logger(), "unknown action type: " << action.type);
            }
        } else if (wait_stop(0)) {
            break;
        }
        const int64_t now = m_context.clock.steady_seconds();
        // Checked after every pass, so the resolve happens on the first pass after
        // kResolveIntervalSeconds have elapsed.
        if (now - last_resolve > kResolveIntervalSeconds) {
            m_settings.stat_hub.resolve();
            last_resolve = now;
        }
    }
    LOG4CPLUS_INFO(logger(), "query peerRc count handler thread stopped.");
}

}  // namespace tarn
