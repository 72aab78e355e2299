#include "platform/ServiceDispatcher.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include "platform/CrashReporter.h"

namespace tarn {

ServiceContext::ServiceContext(std::string service_name, bool managed, std::string scm_dir)
    : m_service_name(std::move(service_name)), m_managed(managed), m_scm_dir(std::move(scm_dir)) {
    // Until its first report a service is starting, not stopped.
    m_status.current_state = kServiceStartPending;
}

bool ServiceContext::register_control_handler(const std::string& name, ControlHandler handler) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (name != m_service_name) {
        m_last_error = kErrorServiceDoesNotExist;
        return false;
    }
    m_handler = std::move(handler);
    return true;
}

bool ServiceContext::set_status(const ServiceStatus& status) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_status = status;
    m_status.pid = ::getpid();
    m_reported = true;
    if (!m_managed)
        return true;
    // Written under the lock so that the file always holds the latest report, even when the
    // control handler and the entry report at the same moment.
    int rc = ServiceManager(m_scm_dir).record_status(m_service_name, m_status);
    if (rc != 0) {
        m_last_error = rc;
        return false;
    }
    return true;
}

ServiceStatus ServiceContext::status() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_status;
}

int ServiceContext::last_error() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_last_error;
}

ServiceContext::ControlHandler ServiceContext::control_handler() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_handler;
}

bool ServiceContext::accepts_stop() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_reported && m_status.current_state != kServiceStopped &&
           (m_status.controls_accepted & kServiceAcceptStop) != 0;
}

namespace {

// The stop signals and SIGHUP, whose default action would end the process.
sigset_t service_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

void block_service_signals() {
    sigset_t set = service_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int run_service_dispatcher(const std::string& name, const ServiceEntry& entry, int* error) {
    const char* started_for = std::getenv(kScmServiceEnv);
    bool managed = started_for != nullptr && *started_for != '\0';
    if (managed && name != started_for) {
        if (error != nullptr)
            *error = kErrorFailedServiceControllerConnect;
        return -1;
    }
    // Programs this service starts are not this service.
    if (managed)
        ::unsetenv(kScmServiceEnv);

    block_service_signals();
    ServiceContext context(name, managed, ServiceManager::default_dir());
    std::atomic<bool> finished{false};
    std::thread worker;
    try {
        worker = std::thread([&] {
            CrashReporter::prepare_thread();
            try {
                entry(context);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "service %s ended by an exception: %s\n", name.c_str(),
                             e.what());
            } catch (...) {
                std::fprintf(stderr, "service %s ended by an unknown exception\n", name.c_str());
            }
            finished = true;
        });
    } catch (const std::system_error&) {
        if (error != nullptr)
            *error = kErrorFailedServiceControllerConnect;
        return -1;
    }

    // A stop that arrives while the service accepts no stop yet (start-up) is kept and handed
    // over once it does, so that Ctrl-C during a long start-up is not lost. The wait has a time
    // limit so that the loop also notices the entry's return.
    const sigset_t signals = service_signals();
    bool stop_requested = false;
    while (!finished) {
        struct timespec slice {
            0, 50 * 1000 * 1000
        };
        int sig = ::sigtimedwait(&signals, nullptr, &slice);
        if (sig == SIGTERM || sig == SIGINT) {
            stop_requested = true;
            if (!managed)
                context.note_early_stop();
        }
        // A reload asked for during the start-up is not kept: the start reads the files anew.
        if (sig == SIGHUP && !finished && context.accepts_stop()) {
            if (ServiceContext::ControlHandler handler = context.control_handler())
                handler(kServiceControlParamChange);
        }
        if (stop_requested && !finished && context.accepts_stop()) {
            ServiceContext::ControlHandler handler = context.control_handler();
            if (handler) {
                stop_requested = false;
                handler(kServiceControlStop);
            }
        }
    }
    worker.join();

    ServiceStatus last = context.status();
    if (last.current_state != kServiceStopped) {
        // The entry returned without its final report; the manager must not see it running.
        ServiceStatus aborted;
        aborted.win32_exit_code = kErrorProcessAborted;
        context.set_status(aborted);
        return 1;
    }
    return last.win32_exit_code != 0 || last.service_specific_exit_code != 0 ? 1 : 0;
}

}  // namespace tarn
