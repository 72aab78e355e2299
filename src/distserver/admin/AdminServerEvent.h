#pragma once
// Main-thread handler of the admin port's listening socket: accepts every pending connection
// from an allowed address that does not already hold its limit of connections and hands it to
// the connection handler.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/SpareDescriptor.h"
#include "distserver/event/IEventCallback.h"

namespace tarn {

class AdminClientEventHandler;

// The IPv4 addresses and CIDR blocks the admin port admits. The admin protocol has no
// authentication, so on a host with untrusted neighbours this list is its only guard.
class AdminAllowList {
public:
    // An empty list admits every address.
    AdminAllowList() = default;
    // `text`: entries separated by ';', ',' or blanks, each "a.b.c.d" or "a.b.c.d/n". A bad
    // entry is logged and left out; a text whose entries are all bad admits nobody rather than
    // everybody.
    static AdminAllowList parse(const std::string& text);

    // `address` in network byte order.
    bool admits(uint32_t address) const;
    bool admits_everyone() const { return m_everyone; }

private:
    struct Block {
        uint32_t network;  // host byte order, masked
        uint32_t mask;
    };
    bool m_everyone = true;
    std::vector<Block> m_blocks;
};

class AdminServerEvent : public DefaultEventCallBack {
public:
    AdminServerEvent(AdminClientEventHandler& clients, AdminAllowList allowed = AdminAllowList());

    // Returns the number of connections taken. Out of descriptors, the waiting connections are
    // accepted and closed at once.
    int handle_read(int fd, event_info* info) override;
    int handle_error(int fd, event_info* info) override;

    // A new list from a reload of the settings; connections already taken stay. Main thread.
    void set_allowed(AdminAllowList allowed) { m_allowed = std::move(allowed); }

private:
    AdminClientEventHandler& m_clients;
    AdminAllowList m_allowed;
    SpareDescriptor m_spare;
};

}  // namespace tarn
