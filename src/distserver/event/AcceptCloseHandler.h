#pragma once
// Listener handler for a port whose sessions are not served yet: every pending connection is
// accepted and closed at once, so that clients get a clean end instead of a full backlog.
#include <string>

#include "distserver/event/IEventCallback.h"

namespace tarn {

class AcceptCloseHandler : public DefaultEventCallBack {
public:
    // `port_name` is used in the log lines ("upload", "admin", "c2s").
    explicit AcceptCloseHandler(std::string port_name) : m_port_name(std::move(port_name)) {}
    int handle_read(int fd, event_info* info) override;

private:
    std::string m_port_name;
};

}  // namespace tarn
