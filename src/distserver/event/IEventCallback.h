#pragma once
// Callback side of the main thread's event server: the registration record and the handler
// interface every main-thread socket and timer handler implements.
#include <cstdint>

namespace tarn {

class IOEventServer;
class IEventCallback;

// Event type bits, used both when registering and when dispatching.
enum : int {
    EV_READ = 0x01,
    EV_WRITE = 0x02,
    EV_ERROR = 0x04,    // reported by the server only
    EV_TIMEOUT = 0x08,  // reported by the server only
    EV_PERSIST = 0x40,  // keep the registration after an event was dispatched
};

// Registration record. The server keeps its own copy; callbacks get a pointer to a copy that
// stays valid for the whole callback even when the registration is removed meanwhile.
struct event_info {
    int32_t reserved = 0;  // carried along with the record, never read
    // Sockets: idle time-out in ms (< 1 means none). Timers: the delay in ms (must be >= 1).
    int32_t timeout = 0;
    IEventCallback* callback = nullptr;  // not owned by the server
};

class IEventCallback {
public:
    virtual int handle_read(int fd, event_info* info) = 0;
    virtual int handle_write(int fd, event_info* info) = 0;
    virtual int handle_error(int fd, event_info* info) = 0;
    virtual void handle_timeout(int fd, event_info* info) = 0;
    virtual IOEventServer* get_event_server() = 0;
    virtual void set_event_server(IOEventServer* server) = 0;
    virtual ~IEventCallback() = default;
};

// Base of the concrete handlers: keeps the server it was registered with, and complains about
// any event a subclass did not expect to receive.
class DefaultEventCallBack : public IEventCallback {
public:
    int handle_read(int fd, event_info* info) override;
    int handle_write(int fd, event_info* info) override;
    int handle_error(int fd, event_info* info) override;
    void handle_timeout(int fd, event_info* info) override;
    IOEventServer* get_event_server() override { return m_event_server; }
    void set_event_server(IOEventServer* server) override { m_event_server = server; }

private:
    IOEventServer* m_event_server = nullptr;  // not owned
};

}  // namespace tarn
