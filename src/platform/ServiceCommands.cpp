/*
 * Implements the service command line. Each command builds a ServiceManager on the configured
 * directory, drives it (create, start, stop control, delete) and prints progress and error lines
 * to one stream. start, stop and unstall poll the status through wait_for. Most failures flush the
 * output and run the key wait. A command returns -1 only when opening the manager or service, a
 * status query or the start request fails, and 0 otherwise. Without a command word,
 * run_service_program hands over to the service dispatcher.
 */
#include "platform/ServiceCommands.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <thread>
#include <vector>

namespace tarn {
namespace {

// Only ASCII letters are folded, so "INSTALL" and "Install" both run install.
std::string lower_ascii(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

std::string own_program_path() {
    std::vector<char> buffer(4096);
    // readlink adds no terminator, so the length n bounds the string; a failed or empty read
    // yields an empty path.
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    return n > 0 ? std::string(buffer.data(), static_cast<size_t>(n)) : std::string();
}

}  // namespace

void wait_console_key() {
    if (!::isatty(STDIN_FILENO))
        return;
    struct termios saved {};
    // raw records whether the terminal settings were changed, so they are restored only then; if
    // tcgetattr fails, the read below still waits, in the terminal's normal line mode.
    bool raw = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (raw) {
        struct termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        // VMIN 1 and VTIME 0 make read return as soon as one byte arrives, without waiting for
        // Enter.
        quiet.c_cc[VMIN] = 1;
        quiet.c_cc[VTIME] = 0;
        raw = ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    }
    char c = 0;
    // The read is retried only when a signal interrupts it; end of input or any other error ends
    // the wait.
    while (::read(STDIN_FILENO, &c, 1) < 0 && errno == EINTR) {
    }
    if (raw)
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

ServiceCommands::ServiceCommands(ServiceProgram program, std::ostream& out)
    : m_program(std::move(program)), m_out(out), m_key_wait(wait_console_key) {
    if (m_program.scm_dir.empty())
        m_program.scm_dir = ServiceManager::default_dir();
}

bool ServiceCommands::is_command(const std::string& word) {
    std::string w = lower_ascii(word);
    return w == "install" || w == "unstall" || w == "start" || w == "stop";
}

int ServiceCommands::run(const std::string& word) {
    std::string w = lower_ascii(word);
    if (w == "install")
        return install();
    if (w == "unstall")
        return unstall();
    if (w == "start")
        return start();
    if (w == "stop")
        return stop();
    return 0;
}

void ServiceCommands::report(const char* message, int error) {
    // For example, report("OpenService Fails!", 5) prints "OpenService Fails!:5".
    m_out << message << ":" << error << "\n" << std::flush;
}

void ServiceCommands::key() {
    // Flushed first so the message is on screen before the wait blocks; with no wait function set,
    // nothing blocks.
    m_out << std::flush;
    if (m_key_wait)
        m_key_wait();
}

int ServiceCommands::install() {
    const std::string& name = m_program.service_name;
    // An empty binary_path registers this program's own executable, as read from /proc/self/exe.
    std::string binary = m_program.binary_path.empty() ? own_program_path() : m_program.binary_path;
    m_out << "Installing " << name << " ...\n" << std::flush;
    ServiceManager scm(m_program.scm_dir);
    int rc = scm.open();
    if (rc != 0) {
        report("OpenSCManager fails!", rc);
        key();
        return -1;
    }
    m_out << "Opened Service Control Manager...\n" << std::flush;
    ServiceConfig config;
    config.service_name = name;
    config.display_name = m_program.display_name;
    config.binary_path = binary;
    config.start_type = kServiceAutoStart;
    config.error_control = kServiceErrorNormal;
    config.service_type = kServiceOwnProcess;
    // The result code picks the message. A name clash and other errors also wait for a key, while
    // an existing service does not; all of these still return 0.
    rc = scm.create_service(config);
    if (rc == 0) {
        scm.set_description(name, m_program.description);
        m_out << "Service successfully installed.\n";
    } else if (rc == kErrorDuplicateServiceName) {
        m_out << "already exsist a servers named :" << name
              << ",please remove it before install this service\n";
        key();
    } else if (rc == kErrorServiceExists) {
        m_out << name << " sever has installed!\n";
    } else {
        report("CreateService fails!", rc);
        key();
    }
    m_out << std::flush;
    return 0;
}

bool ServiceCommands::open_service(ServiceManager& scm) {
    int rc = scm.open();
    if (rc != 0) {
        report("OpenSCManager Fails!", rc);
        key();
        return false;
    }
    m_out << "Opened Service Control Manager...\n" << std::flush;
    rc = scm.open_service(m_program.service_name);
    if (rc != 0) {
        report("OpenService Fails!", rc);
        key();
        return false;
    }
    return true;
}

ServiceCommands::Wait ServiceCommands::wait_for(ServiceManager& scm, uint32_t state,
                                                uint32_t& current) {
    // Only a wait for RUNNING uses the start limits and the early check for STOPPED; any other
    // target state uses the stop limits.
    bool for_start = state == kServiceRunning;
    int limit = for_start ? m_program.start_polls : m_program.stop_polls;
    auto interval = for_start ? m_program.start_poll_interval : m_program.stop_poll_interval;
    int polls = 0;
    while (current != state) {
        // A service that stopped during its start-up will never run: waiting out the whole
        // limit would only delay the error.
        if (for_start && current == kServiceStopped)
            return Wait::Error;
        // polls counts the queries made. With start_polls 600 and a 500 ms interval, the wait
        // times out after 601 sleeps and queries, about five minutes.
        if (polls > limit)
            return Wait::Timeout;
        std::this_thread::sleep_for(interval);
        ++polls;
        ServiceStatus status;
        if (scm.query_status(m_program.service_name, status) != 0)
            return Wait::Error;
        // current is the caller's variable, so it holds the last state seen when the wait ends; a
        // failed query above ends the wait as Error without retrying.
        current = status.current_state;
    }
    return Wait::Reached;
}

bool ServiceCommands::stop_and_wait(ServiceManager& scm, Wait& outcome) {
    if (!open_service(scm))
        return false;
    ServiceStatus status;
    int rc = scm.query_status(m_program.service_name, status);
    if (rc != 0) {
        report("QueryServiceStatus fails!", rc);
        key();
        return false;
    }
    uint32_t state = status.current_state;
    // A service that is already stopped counts as Reached, and no control is sent.
    outcome = Wait::Reached;
    if (state == kServiceStopPending) {
        // A stop already in progress is only waited for, not requested again.
        outcome = wait_for(scm, kServiceStopped, state);
    } else if (state != kServiceStopped) {
        m_out << "Service currently active.  Stopping service...\n" << std::flush;
        rc = scm.control_service(m_program.service_name, kServiceControlStop, status);
        if (rc != 0) {
            report("ControlService fails to stop service!", rc);
            outcome = Wait::Error;
        } else {
            // state still holds the state read before the control, which is not STOPPED, so the
            // wait always polls at least once.
            outcome = wait_for(scm, kServiceStopped, state);
        }
    }
    return true;
}

int ServiceCommands::unstall() {
    m_out << "Removing Service...\n" << std::flush;
    ServiceManager scm(m_program.scm_dir);
    Wait outcome = Wait::Reached;
    if (!stop_and_wait(scm, outcome))
        return -1;
    // The service is deleted only once it is known to be stopped; a timeout or an error leaves it
    // registered.
    if (outcome == Wait::Reached) {
        int rc = scm.delete_service(m_program.service_name);
        if (rc == 0) {
            m_out << "Service successfully removed.\n";
        } else {
            report("DeleteService Fails!", rc);
            key();
        }
    } else {
        m_out << (outcome == Wait::Timeout ? "stop service timeout!"
                                           : "error happen when stop or delete service!")
              << "\n";
        key();
    }
    m_out << std::flush;
    return 0;
}

int ServiceCommands::start() {
    m_out << "start Service...\n" << std::flush;
    ServiceManager scm(m_program.scm_dir);
    if (!open_service(scm))
        return -1;
    int rc = scm.start_service(m_program.service_name);
    // A service that is already running counts as success: exit code 0 after the key wait.
    if (rc == kErrorServiceAlreadyRunning) {
        m_out << "the service is already on runing.\n";
        key();
        return 0;
    }
    if (rc != 0) {
        report("StartService Fails!", rc);
        key();
        return -1;
    }
    ServiceStatus status;
    rc = scm.query_status(m_program.service_name, status);
    if (rc != 0) {
        report("QueryServiceStatus fails!", rc);
        key();
        return -1;
    }
    uint32_t state = status.current_state;
    // The wait starts from the state read just after the start request; a service that has already
    // fallen back to STOPPED is reported as an error at once.
    Wait outcome = wait_for(scm, kServiceRunning, state);
    if (outcome == Wait::Reached) {
        m_out << "start service success\n";
    } else {
        m_out << (outcome == Wait::Timeout ? "start service timeout\n"
                                           : "error happen when start service!\n");
        key();
    }
    m_out << std::flush;
    return 0;
}

int ServiceCommands::stop() {
    m_out << "stop Service...\n" << std::flush;
    ServiceManager scm(m_program.scm_dir);
    Wait outcome = Wait::Reached;
    if (!stop_and_wait(scm, outcome))
        return -1;
    if (outcome == Wait::Reached) {
        m_out << "service has stoped\n";
    } else {
        m_out << (outcome == Wait::Timeout ? "stop service timeout!"
                                           : "error happen when stop service!")
              << "\n";
        key();
    }
    m_out << std::flush;
    return 0;
}

int run_service_program(const ServiceProgram& program, int argc, char** argv,
                        const ServiceEntry& entry) {
    std::cout << program.banner;
    if (program.banner_shows_argc)
        std::cout << argc;
    std::cout << "\n" << std::flush;
    // Exactly one argument selects command-line mode; an argument that is not a command word ends
    // the program with 0 and does not start the dispatcher.
    if (argc == 2) {
        std::string word = argv[1];
        if (!ServiceCommands::is_command(word))
            return 0;
        return ServiceCommands(program, std::cout).run(word);
    }
    int error = 0;
    int rc = run_service_dispatcher(program.service_name, entry, &error);
    // A negative result means the dispatcher never ran: its error number is printed and the exit
    // code becomes 1, while a finished service's 0 or 1 passes through.
    if (rc < 0) {
        std::cout << "StartServiceCtrlDispatcher fails!:" << error << "\n" << std::flush;
        return 1;
    }
    return rc;
}

}  // namespace tarn
