#include "distserver/monitor/MonitorClientSession.h"

#include <algorithm>
#include <cerrno>

#include "common/LineField.h"
#include "common/Logging.h"
#include "common/SocketIo.h"
#include "common/scanstat.h"
#include "monitorcommand/GetScanRate.h"
#include "monitorcommand/GetScanRateResp.h"
#include "monitorcommand/ScanDir.h"
#include "monitorcommand/ScanDirResp.h"

TARN_CLASS_LOGGER(MonitorClientSession)

namespace tarn {

namespace {

// Answer of SCAN_DIR when no updater runs that could scan.
constexpr uint16_t kScanNotTaken = 1;

}  // namespace

MonitorClientSession::MonitorClientSession(int fd, const MonitorContext& context)
    : m_fd(fd),
      m_context(context),
      m_outbox(logger(), "monitor", "send monitor response error", "send monitor response error") {}

int MonitorClientSession::on_fd_readable() {
    uint8_t buffer[C2SCommand::kHeaderLength + C2SCommand::kMaxBodyLength];
    for (;;) {
        C2SCommandPtr command;
        const int next = m_received.next(command);
        if (next < 0)
            return kProtocolViolation;
        if (next == 1) {
            C2SCommandPtr answer = handle(*command);
            if (!answer) {
                LOG4CPLUS_WARN(logger(),
                               "unexpected cmd '" << command->name() << "' when handle request.");
                return kProtocolViolation;
            }
            const int sent = send_response(*answer);
            if (sent != 1)
                return sent;
            continue;
        }
        // No more than the command being received: whatever follows it stays in the socket
        // while an answer waits to be sent.
        const bool in_header = m_received.buffered() < C2SCommand::kHeaderLength;
        const size_t want = m_received.bytes_wanted();
        size_t got = 0;
        const int64_t r = recv_nonblocking(m_fd.get(), buffer, want, got);
        m_received.append(buffer, got);
        if (r == 0) {
            LOG4CPLUS_INFO(logger(),
                           "connection closed by admin client gracefully on fd " << m_fd.get());
            return kClosedByPeer;
        }
        if (r == -1) {
            LOG4CPLUS_WARN(logger(), "recv() returns "
                                         << r << " on fd " << m_fd.get()
                                         << (in_header ? " (cmd length ver)" : " (body)")
                                         << ", errno=" << errno);
            return -1;
        }
        if (r == kRecvWouldBlock)
            return 0;
    }
}

C2SCommandPtr MonitorClientSession::handle(const C2SCommand& command) {
    switch (command.type_id()) {
        case ScanDir::kTypeId:
            return handle_scan_dir(command);
        case GetScanRate::kTypeId:
            return handle_get_scan_rate();
        default:
            return nullptr;
    }
}

C2SCommandPtr MonitorClientSession::handle_scan_dir(const C2SCommand& command) {
    LOG4CPLUS_DEBUG(logger(), "handle  CMD_TYPE_SCANDIR cmd");
    const std::string& dirs = static_cast<const ScanDir&>(command).m_dir;
    // A control byte is no part of a directory any operator names; a line feed would also
    // forge lines in the log below.
    if (std::any_of(dirs.begin(), dirs.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
        LOG4CPLUS_ERROR(logger(),
                        "scan dir cmd is refused, the directory text holds a control "
                        "byte, scan dir:"
                            << escape_line_field(dirs));
        return std::make_unique<ScanDirResp>(kScanNotTaken);
    }
    const int32_t before = m_context.progress.get_scan_stat().stat;
    // Marked before the updater wakes: a pass that ended before this line would otherwise
    // leave the record saying that a scan runs while none does.
    m_context.progress.set_scan_stat(1);
    uint16_t result = 0;
    const int taken = m_context.request_scan ? m_context.request_scan(dirs) : 0;
    if (taken <= 0) {
        if (taken == 0)
            LOG4CPLUS_WARN(
                logger(),
                "no filelist updater runs, so scan dir cmd is refused, scan dir:" << dirs);
        // Nothing else writes the record while no updater runs.
        if (before == 0)
            m_context.progress.set_scan_stat(0);
        result = kScanNotTaken;
    }
    LOG4CPLUS_INFO(logger(), "get a scan dir cmd,scan dir:" << dirs);
    return std::make_unique<ScanDirResp>(result);
}

C2SCommandPtr MonitorClientSession::handle_get_scan_rate() {
    LOG4CPLUS_DEBUG(logger(), "handle  CMD_TYPE_GETSCANRATE cmd");
    ScanStatRecord record = m_context.progress.get_scan_stat();
    // A live progress display asks several times a second: not at INFO.
    LOG4CPLUS_DEBUG(logger(),
                    "get a scan stat, stat:" << record.stat << ", scan num: " << record.scan_num
                                             << ", scan_index: " << record.scan_index
                                             << ", scan_file: " << record.scan_file
                                             << ", scan_block_num: " << record.scan_block_num
                                             << ", scan_block_index; " << record.scan_block_index);
    return std::make_unique<GetScanRateResp>(std::move(record));
}

int MonitorClientSession::send_response(const C2SCommand& command) {
    return m_outbox.send(m_fd.get(), command);
}

int MonitorClientSession::send_response_remainder() {
    return m_outbox.send_remainder(m_fd.get());
}

}  // namespace tarn
