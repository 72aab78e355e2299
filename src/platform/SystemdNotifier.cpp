#include "platform/SystemdNotifier.h"

#include <systemd/sd-daemon.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace tarn {

void SystemdNotifier::ready() {
    send("READY=1");
}

void SystemdNotifier::stopping() {
    send("STOPPING=1");
}

void SystemdNotifier::progress(const std::string& status, std::chrono::microseconds extend) {
    // Status texts are one line.
    std::string line = status;
    for (char& c : line) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    const std::string state =
        "EXTEND_TIMEOUT_USEC=" + std::to_string(extend.count()) + "\nSTATUS=" + line;
    send(state.c_str());
}

void SystemdNotifier::send(const char* state) {
    // The variable stays set: the stop notice later goes to the same socket.
    const int rc = ::sd_notify(0, state);
    if (rc < 0) {
        std::fprintf(stderr, "sd_notify(%s) failed: %s\n", state, std::strerror(-rc));
    }
}

}  // namespace tarn
