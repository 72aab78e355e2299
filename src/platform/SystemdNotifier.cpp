#include "platform/SystemdNotifier.h"

#include <systemd/sd-daemon.h>

#include <cstdio>
#include <cstring>

namespace tarn {

void SystemdNotifier::ready() {
    send("READY=1");
}

void SystemdNotifier::stopping() {
    send("STOPPING=1");
}

void SystemdNotifier::send(const char* state) {
    // The variable stays set: the stop notice later goes to the same socket.
    const int rc = ::sd_notify(0, state);
    if (rc < 0) {
        std::fprintf(stderr, "sd_notify(%s) failed: %s\n", state, std::strerror(-rc));
    }
}

}  // namespace tarn
