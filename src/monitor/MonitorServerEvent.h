#pragma once
// Main-thread handler of the monitor port's listening socket (127.0.0.1:7352): accepts every
// pending connection and hands it to the connection handler.
#include "distserver/event/IEventCallback.h"

namespace tarn {

class MonitorClientEventHandler;

class MonitorServerEvent : public DefaultEventCallBack {
public:
    explicit MonitorServerEvent(MonitorClientEventHandler& clients);

    // Returns the number of connections taken.
    int handle_read(int fd, event_info* info) override;
    int handle_error(int fd, event_info* info) override;

private:
    MonitorClientEventHandler& m_clients;
};

}  // namespace tarn
