// A service for the manager and dispatcher tests. It behaves as a real service would, and a
// file named "mode" beside the binary chooses how it misbehaves:
//     (no file)    starts, runs until stopped, stops cleanly
//     fail         stops during start-up with service-specific exit code 10004
//     no-report    returns from its entry without any status report after the first
//     slow-start   stays START_PENDING until a file named "go" appears beside the binary
//     stuck-stop   reports STOP_PENDING on a stop control but never stops
// A file named "name" beside the binary gives the service name (default TarnDistServer).
// It prints "starting" (slow-start only), "running" and "stopped" on standard output, which
// foreground tests read.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/ServiceCommands.h"

namespace {

std::string own_dir() {
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::string path(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(0, path.rfind('/'));
}

std::string read_word(const std::string& path, const std::string& def) {
    std::ifstream in(path);
    std::string word;
    return in >> word ? word : def;
}

tarn::ServiceStatus make_status(uint32_t state, uint32_t accepted, uint32_t check_point,
                                uint32_t service_exit_code = 0) {
    tarn::ServiceStatus s;
    s.current_state = state;
    s.controls_accepted = accepted;
    s.check_point = check_point;
    s.wait_hint = 5000;
    s.service_specific_exit_code = service_exit_code;
    s.win32_exit_code = service_exit_code != 0 ? tarn::kErrorServiceSpecificError : 0;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = own_dir();
    const std::string mode = read_word(dir + "/mode", "");
    tarn::ServiceProgram program;
    program.service_name = read_word(dir + "/name", "TarnDistServer");
    program.display_name = "Tarn Test Service";
    program.description = "test service";

    return tarn::run_service_program(program, argc, argv, [&](tarn::ServiceContext& context) {
        std::mutex lock;
        std::condition_variable changed;
        bool stop = false;
        context.register_control_handler(program.service_name, [&](uint32_t control) {
            if (control != tarn::kServiceControlStop && control != tarn::kServiceControlShutdown) {
                return;
            }
            context.set_status(make_status(tarn::kServiceStopPending, 7, 1));
            std::lock_guard<std::mutex> guard(lock);
            stop = true;
            changed.notify_all();
        });
        context.set_status(make_status(tarn::kServiceStartPending, 0, 1));
        if (mode == "no-report")
            return;
        if (mode == "fail") {
            context.set_status(make_status(tarn::kServiceStopped, 0, 0, 10004));
            return;
        }
        if (mode == "slow-start") {
            std::printf("starting\n");
            std::fflush(stdout);
        }
        for (uint32_t cp = 2; mode == "slow-start" && access((dir + "/go").c_str(), F_OK) != 0;
             ++cp) {
            context.set_status(make_status(tarn::kServiceStartPending, 0, cp));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        context.set_status(make_status(tarn::kServiceRunning, 7, 0));
        std::printf("running\n");
        std::fflush(stdout);
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return stop; });
        if (mode == "stuck-stop") {
            changed.wait(guard, [] { return false; });
        }
        guard.unlock();
        context.set_status(make_status(tarn::kServiceStopped, 0, 0));
        std::printf("stopped\n");
        std::fflush(stdout);
    });
}
