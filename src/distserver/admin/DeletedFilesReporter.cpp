/*
 * Queues deleted files on the main thread and, on its own thread, sends them in batches as one
 * DELFILES command to each configured server. add() only validates and queues. run() pops the
 * first entry with a bounded wait so a stop request is noticed, fills a batch and calls report(),
 * which opens a fresh blocking connection to each server through connect_within. The server list
 * is filtered once by set_servers and then read by both threads, so it must be set before start().
 */
#include "distserver/admin/DeletedFilesReporter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "admincommand/AdminCmdModifyResp.h"
#include "admincommand/AdminCommandIo.h"
#include "common/Logging.h"
#include "common/UniqueFd.h"

TARN_CLASS_LOGGER(DeletedFilesReporter)

namespace tarn {

namespace {

// A blocking socket connected to ip:port within `timeout_ms`; invalid on failure.
UniqueFd connect_within(const std::string& ip, int port, int timeout_ms) {
    // The address is parsed before any socket exists, so a malformed or non-IPv4 address, a host
    // name included, fails with no descriptor to close.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1)
        return UniqueFd();
    // The socket starts non-blocking only so that connect can be bounded by poll; it is made
    // blocking again below, before send_command uses it with m_timeout_ms.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return fd;
    // An immediate success skips the wait; EINPROGRESS means the handshake is still under way.
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS)
            return UniqueFd();
        pollfd p{fd.get(), POLLOUT, 0};
        int error = 0;
        socklen_t len = sizeof error;
        // Becoming writable is not enough: SO_ERROR tells whether the handshake succeeded, since a
        // refused port also wakes poll, with ECONNREFUSED there. A poll result of 0 (timeout) or
        // -1 gives an invalid descriptor, and UniqueFd closes the socket.
        if (::poll(&p, 1, timeout_ms) != 1 ||
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
            return UniqueFd();
        }
    }
    // Clears only O_NONBLOCK and keeps the other status flags.
    const int flags = ::fcntl(fd.get(), F_GETFL, 0);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

}  // namespace

// A non-positive timeout falls back to 10000 ms, so 0 never makes poll give up at once.
DeletedFilesReporter::DeletedFilesReporter(std::vector<CidListServer> servers, int timeout_ms,
                                           int capacity)
    : m_timeout_ms(timeout_ms > 0 ? timeout_ms : 10000), m_queue(capacity) {
    set_servers(std::move(servers));
}

void DeletedFilesReporter::set_servers(std::vector<CidListServer> servers) {
    // Replaces the whole list; empty addresses and ports 0 or from 65536 up are dropped without a
    // log.
    m_servers.clear();
    for (CidListServer& server : servers) {
        if (!server.ip.empty() && server.port > 0 && server.port < 65536)
            m_servers.push_back(std::move(server));
    }
}

bool DeletedFilesReporter::add(const AdminDelFileEntry& entry) {
    // With no server a queued file would be sent nowhere, so add refuses it and the caller learns
    // this at once.
    if (m_servers.empty())
        return false;
    // Checked here on the main thread, so the worker never builds a command whose entry exceeds
    // the path capacity.
    if (entry.filepath.size() >= AdminDelFileEntry::kPathCapacity) {
        LOG4CPLUS_WARN(logger(), "path of deleted file too long to report: " << entry.filepath);
        return false;
    }
    // The file is dropped, not retried, once kQueueCapacity entries (by default) are waiting.
    if (!m_queue.push(entry, -1)) {
        LOG4CPLUS_WARN(logger(),
                       "deleted-files queue is full, '" << entry.filepath << "' not reported.");
        return false;
    }
    return true;
}

bool DeletedFilesReporter::report_to(const CidListServer& server,
                                     const AdminCmdDeleteFiles& command) {
    UniqueFd fd = connect_within(server.ip, server.port, m_timeout_ms);
    if (!fd) {
        LOG4CPLUS_WARN(logger(), "can not connect to cid-list server "
                                     << server.ip << ":" << server.port << ", errno=" << errno);
        return false;
    }
    AdminIoError error = AdminIoError::none;
    AdminCommandPtr answer = AdminCommandIo::send_command(fd.get(), command, m_timeout_ms, &error);
    // The type is checked before the downcast below. A missing answer and an answer of another
    // type both count as failure; for a missing one the I/O error explains why.
    if (!answer || answer->type_id() != kAdminDeleteFilesResp) {
        LOG4CPLUS_WARN(logger(), "no answer to " << command.describe() << " from cid-list server "
                                                 << server.ip << ":" << server.port << ": "
                                                 << admin_io_error_text(error));
        return false;
    }
    const auto result = static_cast<const AdminCmdModifyResp&>(*answer).m_result;
    LOG4CPLUS_INFO(logger(), "cid-list server " << server.ip << ":" << server.port << " answered "
                                                << command.describe() << " with result "
                                                << static_cast<int32_t>(result));
    // Only result 0 counts as accepted; the result is logged either way.
    return result == 0;
}

bool DeletedFilesReporter::report(const std::vector<AdminDelFileEntry>& files, uint16_t source) {
    if (files.empty())
        return true;
    AdminCmdDeleteFiles command;
    command.m_del_source = source;
    command.m_files = files;
    bool all = true;
    for (const CidListServer& server : m_servers)
        all = report_to(server, command) && all;
    return all;
}

void DeletedFilesReporter::run() {
    LOG4CPLUS_INFO(logger(),
                   "deleted-files reporter started, " << m_servers.size() << " cid-list servers.");
    // wait_stop(0) only checks for a stop request. The bounded pop below keeps the loop from
    // spinning, and wake_for_stop releases that pop at once on stop.
    while (!wait_stop(0)) {
        std::vector<AdminDelFileEntry> batch;
        AdminDelFileEntry entry;
        if (!m_queue.pop(entry, kPopWaitMs))
            continue;
        batch.push_back(std::move(entry));
        // Caps a batch at kMaxFilesPerCommand files, so 200 queued deletions need at least four
        // commands.
        while (batch.size() < kMaxFilesPerCommand && m_queue.pop(entry, -1))
            batch.push_back(std::move(entry));
        // The outcome is only logged by report_to; a batch that failed is not queued again.
        report(batch, kDelSourceAdmin);
    }
    LOG4CPLUS_INFO(logger(), "deleted-files reporter stopped.");
}

}  // namespace tarn
