#pragma once
// Main-thread handler of the admin port's listening socket: accepts every pending connection
// and hands it to the connection handler.
#include "common/SpareDescriptor.h"
#include "distserver/event/IEventCallback.h"

namespace tarn {

class AdminClientEventHandler;

class AdminServerEvent : public DefaultEventCallBack {
public:
    explicit AdminServerEvent(AdminClientEventHandler& clients);

    // Returns the number of connections taken. Out of descriptors, the waiting connections are
    // accepted and closed at once.
    int handle_read(int fd, event_info* info) override;
    int handle_error(int fd, event_info* info) override;

private:
    AdminClientEventHandler& m_clients;
    SpareDescriptor m_spare;
};

}  // namespace tarn
