#pragma once
// Service side of the service control manager.
//
// A service program hands its entry to run_service_dispatcher. The entry runs on a thread of
// its own; the calling thread becomes the dispatcher thread, which takes SIGTERM and SIGINT
// with sigwait and turns them into the stop control for the entry's control handler, and SIGHUP
// into the parameter-change control (re-read the settings), given only to a running service.
// Status
// reports go to the manager's status file when the manager started the process
// (TARN_SCM_SERVICE set), and are kept in memory otherwise (foreground mode, e.g. under
// systemd or from a terminal, where Ctrl-C is the stop control).
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/ServiceManager.h"

namespace tarn {

class ServiceContext {
public:
    using ControlHandler = std::function<void(uint32_t control)>;

    ServiceContext(std::string service_name, bool managed, std::string scm_dir);

    const std::string& service_name() const { return m_service_name; }
    // True when the manager started this process.
    bool managed() const { return m_managed; }

    // The handler runs on the dispatcher thread. False (last_error kErrorServiceDoesNotExist)
    // when the name is not the service being run.
    bool register_control_handler(const std::string& name, ControlHandler handler);
    // False when a managed status could not be recorded; last_error() then holds the errno.
    // The process id is filled in here.
    bool set_status(const ServiceStatus& status);
    ServiceStatus status() const;
    int last_error() const;

    // Dispatcher side.
    ControlHandler control_handler() const;
    // True once a status accepting the stop control has been reported.
    bool accepts_stop() const;

    // A stop signal came before the service accepted the stop control. Outside the manager the
    // entry may end a long start-up early on it (systemd and a terminal expect a stop to stop
    // a start); the manager's own stop control is never taken during START_PENDING.
    void note_early_stop() { m_early_stop = true; }
    bool early_stop() const { return m_early_stop; }

private:
    const std::string m_service_name;
    const bool m_managed;
    const std::string m_scm_dir;
    mutable std::mutex m_lock;  // guards everything below
    ControlHandler m_handler;
    ServiceStatus m_status;
    bool m_reported = false;
    int m_last_error = 0;
    std::atomic<bool> m_early_stop{false};  // set by the dispatcher thread, read by the entry
};

using ServiceEntry = std::function<void(ServiceContext&)>;

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread, so that threads created afterwards
// inherit the mask. run_service_dispatcher does this itself; a program that starts threads before
// it calls this first, so that no thread ever takes the stop signals asynchronously.
void block_service_signals();

// Runs `entry` for the service `name` and returns when it has returned.
// Returns 0 after a clean stop, 1 when the service stopped with an error (a non-zero exit code
// in its last report, or no STOPPED report at all), and -1 when the dispatcher could not run
// (`error` then receives the error number: kErrorFailedServiceControllerConnect when the
// manager started this process for another service).
int run_service_dispatcher(const std::string& name, const ServiceEntry& entry,
                           int* error = nullptr);

}  // namespace tarn
