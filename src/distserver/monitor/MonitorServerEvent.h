#pragma once
// Main-thread handler of the monitor port's listening socket (127.0.0.1:7352): accepts every
// pending connection and hands it to the connection handler.
#include "common/SpareDescriptor.h"
#include "distserver/event/IEventCallback.h"

namespace tarn {

class MonitorClientEventHandler;

class MonitorServerEvent : public DefaultEventCallBack {
public:
    explicit MonitorServerEvent(MonitorClientEventHandler& clients);

    // Returns the number of connections taken. Out of descriptors, the waiting connections are
    // accepted and closed at once.
    int handle_read(int fd, event_info* info) override;
    int handle_error(int fd, event_info* info) override;

private:
    MonitorClientEventHandler& m_clients;
    SpareDescriptor m_spare;
};

}  // namespace tarn
