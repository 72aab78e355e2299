#pragma once
// The command line shared by the service programs: `install`, `unstall`, `start` and `stop`
// act on the program's own service; without a command word the program runs as that service.
// The texts, limits and error lines are the ones operators know from the field, odd spellings
// included.
#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>

#include "platform/ServiceDispatcher.h"

namespace tarn {

struct ServiceProgram {
    std::string service_name;
    std::string display_name;
    std::string description;

    // First line printed. With banner_shows_argc the argument count follows it directly.
    std::string banner = "start main";
    bool banner_shows_argc = false;

    // Waiting for RUNNING after `start`, and for STOPPED in `stop` and `unstall`: the wait gives
    // up after more than that many polls.
    int start_polls = 600;
    std::chrono::milliseconds start_poll_interval{500};
    int stop_polls = 120;
    std::chrono::milliseconds stop_poll_interval{500};

    // Binary registered by `install`; empty means this program's own file.
    std::string binary_path;
    // Manager state directory; empty means ServiceManager::default_dir().
    std::string scm_dir;
};

class ServiceCommands {
public:
    // Messages go to `out`. After most failures the runner waits for a key, which by default
    // happens only when standard input is a terminal.
    ServiceCommands(ServiceProgram program, std::ostream& out);

    void set_key_wait(std::function<void()> wait) { m_key_wait = std::move(wait); }

    // True for install, unstall, start and stop in any letter case.
    static bool is_command(const std::string& word);
    // Runs a command word; an unknown word does nothing. Returns the exit code (0 or -1).
    int run(const std::string& word);

    int install();
    int unstall();
    int start();
    int stop();

private:
    enum class Wait { Reached, Timeout, Error };

    // Prints the message, a colon, the error number and an end of line.
    void report(const char* message, int error);
    void key();
    // Opens the manager and the service with the messages of unstall, start and stop.
    bool open_service(ServiceManager& scm);
    Wait wait_for(ServiceManager& scm, uint32_t state, uint32_t& current);
    // Opens, queries and stops the service as stop and unstall do; false after a failure that
    // ends the command with -1.
    bool stop_and_wait(ServiceManager& scm, Wait& outcome);

    ServiceProgram m_program;
    std::ostream& m_out;
    std::function<void()> m_key_wait;
};

// Waits for one key press without echo when standard input is a terminal; otherwise returns
// at once so that an unattended run never hangs.
void wait_console_key();

// main() of a service program: prints the banner; with exactly one argument that is a command
// word runs it; with exactly one other argument does nothing; otherwise runs `entry` through
// the service dispatcher. Returns the process exit code.
int run_service_program(const ServiceProgram& program, int argc, char** argv,
                        const ServiceEntry& entry);

}  // namespace tarn
