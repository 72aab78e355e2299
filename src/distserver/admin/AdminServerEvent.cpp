/*
 * Parses the admin allow list into masked IPv4 blocks and runs the accept loop of the admin
 * listening socket. handle_read() accepts until accept fails. It closes each connection the allow
 * list refuses, whose address already holds its limit, or that cannot be made non-blocking, and
 * hands the rest to AdminClientEventHandler. Refusals for the per-address limit and descriptors
 * shed are counted and logged once when the loop ends.
 */
#include "distserver/admin/AdminServerEvent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/Logging.h"
#include "distserver/admin/AdminClientEventHandler.h"

TARN_CLASS_LOGGER(AdminServerEvent)

namespace tarn {

AdminAllowList AdminAllowList::parse(const std::string& text) {
    AdminAllowList list;
    bool any_entry = false;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find_first_of(";, \t", at);
        const std::string entry = text.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (entry.empty())
            continue;
        any_entry = true;
        const size_t slash = entry.find('/');
        const std::string address = entry.substr(0, slash);
        int prefix = 32;
        bool good = true;
        if (slash != std::string::npos) {
            const std::string bits = entry.substr(slash + 1);
            // At most two digits keeps std::stoi from throwing; "33" passes the digit test and
            // fails `prefix <= 32`.
            good = !bits.empty() && bits.size() <= 2 &&
                   bits.find_first_not_of("0123456789") == std::string::npos;
            prefix = good ? std::stoi(bits) : 0;
            good = good && prefix <= 32;
        }
        in_addr parsed{};
        if (!good || ::inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
            LOG4CPLUS_ERROR(logger(), "distserver.admin.allow: '"
                                          << entry
                                          << "' is not an IPv4 address or CIDR block, left out");
            continue;
        }
        // /0 is taken apart because shifting a 32-bit value by 32 is undefined; mask 0 matches
        // every address. For /24, ~0 << 8 gives 0xFFFFFF00.
        const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
        list.m_blocks.push_back({ntohl(parsed.s_addr) & mask, mask});
    }
    // With entries that were all bad, no block is kept and nobody is admitted.
    list.m_everyone = !any_entry;
    return list;
}

bool AdminAllowList::admits(uint32_t address) const {
    if (m_everyone)
        return true;
    // Converted to host byte order to match the stored blocks.
    const uint32_t host = ntohl(address);
    for (const Block& block : m_blocks) {
        if ((host & block.mask) == block.network)
            return true;
    }
    return false;
}

AdminServerEvent::AdminServerEvent(AdminClientEventHandler& clients, AdminAllowList allowed)
    : m_clients(clients), m_allowed(std::move(allowed)) {}

int AdminServerEvent::handle_read(int fd, event_info*) {
    int accepted = 0;
    int shed = 0;
    int over_limit = 0;
    in_addr over_limit_addr{};
    for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        // `shed` receives the count of waiting connections closed for lack of descriptors, logged
        // when the loop ends.
        const int client =
            m_spare.accept(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC, shed);
        if (client < 0) {
            // EAGAIN or EWOULDBLOCK means the queue is drained, not an error.
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                LOG4CPLUS_ERROR(logger(), "accept socket error, errno is " << errno);
            if (shed > 0)
                LOG4CPLUS_WARN(logger(), "out of file descriptors: "
                                             << shed
                                             << " waiting admin connections closed at once");
            // One line for the whole batch: a flood must not flood the log as well.
            if (over_limit > 0) {
                char address[INET_ADDRSTRLEN] = "?";
                ::inet_ntop(AF_INET, &over_limit_addr, address, sizeof address);
                LOG4CPLUS_WARN(logger(), over_limit
                                             << " admin connection(s) refused: their address "
                                                "already held "
                                                "distserver.max.connections.per.address "
                                                "sessions (the last from "
                                             << address << ")");
            }
            return accepted;
        }
        // The allow list is checked first, so a refused address is never counted against the
        // per-address limit.
        if (!m_allowed.admits(peer.sin_addr.s_addr)) {
            char address[INET_ADDRSTRLEN] = "?";
            ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
            LOG4CPLUS_WARN(logger(), "admin client " << address << ":" << ntohs(peer.sin_port)
                                                     << " is not in distserver.admin.allow, "
                                                        "connection closed");
            ::close(client);
            continue;
        }
        if (m_clients.address_full(peer.sin_addr.s_addr)) {
            ++over_limit;
            // Only the last address over its limit is kept for the summary line.
            over_limit_addr = peer.sin_addr;
            ::close(client);
            continue;
        }
        const int flags = ::fcntl(client, F_GETFL, 0);
        // On failure the socket is closed, so no descriptor is left open.
        if (flags < 0 || ::fcntl(client, F_SETFL, flags | O_NONBLOCK) != 0) {
            LOG4CPLUS_WARN(logger(),
                           "failed to set client socket " << client << " non-block mode!");
            ::close(client);
            continue;
        }
        // `accepted` counts only connections that register_new_client() took.
        if (m_clients.register_new_client(client, peer.sin_addr.s_addr))
            ++accepted;
    }
}

int AdminServerEvent::handle_error(int fd, event_info*) {
    // Only logs; the return value is 0.
    LOG4CPLUS_ERROR(logger(), "admin server socket " << fd << " is in error state!!");
    return 0;
}

}  // namespace tarn
