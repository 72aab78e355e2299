#pragma once
// Main-thread handler of the admin port's listening socket: accepts every pending connection
// and hands it to the connection handler.
#include "distserver/event/IEventCallback.h"

namespace tarn {

class AdminClientEventHandler;

class AdminServerEvent : public DefaultEventCallBack {
public:
    explicit AdminServerEvent(AdminClientEventHandler& clients);

    // Returns the number of connections taken.
    int handle_read(int fd, event_info* info) override;
    int handle_error(int fd, event_info* info) override;

private:
    AdminClientEventHandler& m_clients;
};

}  // namespace tarn
