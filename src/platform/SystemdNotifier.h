#pragma once
// Readiness and stop notices for a service run by systemd with Type=notify.
//
// systemd hands the service the address of its notification socket in NOTIFY_SOCKET; without
// it (a terminal, a container, the project's own service manager) every call does nothing.
#include <chrono>
#include <string>

namespace tarn {

class SystemdNotifier {
public:
    // The service has finished starting: its state is loaded and its ports accept connections.
    static void ready();
    // The service has begun to stop.
    static void stopping();
    // A start that is making progress: `status` is shown by `systemctl status`, and the start
    // time-out is extended to at least `extend` from now. A start that stops making progress
    // gets no more time.
    static void progress(const std::string& status, std::chrono::microseconds extend);

private:
    static void send(const char* state);
};

}  // namespace tarn
