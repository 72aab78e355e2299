// updwatch: runs as the TarnDistServerUpdate service, or installs, removes, starts and stops it.
#include <signal.h>

#include <chrono>
#include <cstdint>

#include "platform/CrashReporter.h"
#include "platform/ServiceCommands.h"
#include "updwatch/UpdateService.h"

// Product version record read by tools that inspect the installed binary:
// (major << 16 | minor) and (build << 16 | revision).
extern "C" __attribute__((section(".tarn_version"), used))
const uint32_t tarn_version_record[2] = {(TARN_VERSION_MAJOR << 16) | TARN_VERSION_MINOR,
                                         (TARN_VERSION_PATCH << 16) | TARN_VERSION_TWEAK};

int main(int argc, char** argv) {
    tarn::CrashReporter::install();
    ::signal(SIGPIPE, SIG_IGN);

    tarn::ServiceProgram program;
    program.service_name = tarn::kUpdateServiceName;
    program.display_name = tarn::kUpdateServiceDisplayName;
    program.description = tarn::kUpdateServiceDescription;
    program.banner = "start main argc:";
    program.banner_shows_argc = true;
    // Up to 61 polls for RUNNING and 13 for STOPPED, five seconds apart.
    program.start_polls = 60;
    program.start_poll_interval = std::chrono::seconds(5);
    program.stop_polls = 12;
    program.stop_poll_interval = std::chrono::seconds(5);
    return tarn::run_service_program(program, argc, argv, tarn::UpdateService::service_main);
}
