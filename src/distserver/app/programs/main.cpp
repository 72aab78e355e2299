// distnode: runs as the TarnDistServer service, or installs, removes, starts and stops it.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "distserver/app/ConfigurationCheck.h"
#include "distserver/app/DistServerService.h"
#include "platform/CrashReporter.h"
#include "platform/ServiceCommands.h"

// Product version record read by tools that inspect the installed binary:
// (major << 16 | minor) and (build << 16 | revision).
extern "C" __attribute__((section(".tarn_version"), used))
const uint32_t tarn_version_record[2] = {(TARN_VERSION_MAJOR << 16) | TARN_VERSION_MINOR,
                                         (TARN_VERSION_PATCH << 16) | TARN_VERSION_TWEAK};

namespace {

// A socket must never get descriptor 0: the event server takes 0 to mean a timer.
void keep_standard_descriptors_open() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0) {
            const int null_fd = ::open("/dev/null", O_RDWR);
            if (null_fd > 2) {
                ::close(null_fd);
            }
        }
    }
}

// Seed files are kept open, so take every descriptor the hard limit allows.
void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            std::perror("setrlimit(RLIMIT_NOFILE)");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    keep_standard_descriptors_open();
    if (argc == 2 && std::strcmp(argv[1], "--check-config") == 0) {
        const std::string program = tarn::enter_program_directory();
        return tarn::run_config_check(program, std::cout, std::cerr);
    }
    tarn::CrashReporter::install();
    raise_open_file_limit();
    ::signal(SIGPIPE, SIG_IGN);

    tarn::ServiceProgram program;
    program.service_name = tarn::kDistServiceName;
    program.display_name = tarn::kDistServiceDisplayName;
    program.description = tarn::kDistServiceDescription;
    return tarn::run_service_program(program, argc, argv, tarn::ServiceMain);
}
