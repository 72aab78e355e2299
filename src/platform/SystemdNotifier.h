#pragma once
// Readiness and stop notices for a service run by systemd with Type=notify.
//
// systemd hands the service the address of its notification socket in NOTIFY_SOCKET; without
// it (a terminal, a container, the project's own service manager) every call does nothing.
namespace tarn {

class SystemdNotifier {
public:
    // The service has finished starting: its state is loaded and its ports accept connections.
    static void ready();
    // The service has begun to stop.
    static void stopping();

private:
    static void send(const char* state);
};

}  // namespace tarn
