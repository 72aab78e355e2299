#pragma once
// The service entry of distnode: start-up in its fixed order, the event loop, and the ordered
// shutdown, reported to the service control manager as it goes.
#include <cstdint>
#include <string>

#include "platform/ServiceDispatcher.h"

namespace tarn {

constexpr const char* kDistServiceName = "TarnDistServer";
constexpr const char* kDistServiceDisplayName = "Tarn Accelerate Service";
constexpr const char* kDistServiceDescription = "Tarn发行服务";
constexpr const char* kUpdateServiceName = "TarnDistServerUpdate";

// Service-specific exit codes of the start-up failures. 10001 was the socket library's start-up,
// which Linux does not have.
enum : uint32_t {
    kExitConfiguration = 10002,
    kExitNotifyPipe = 10003,
    kExitUploadSocket = 10004,
    kExitAdminSocket = 10005,
    kExitC2sSocket = 10006,
    kExitWorkerThread = 10007,  // a worker thread could not be started
};

// Every relative path of the system is relative to the program's own directory: changes into
// it and returns the program's path (empty when it cannot be known).
std::string enter_program_directory();

// Runs on the thread the dispatcher gives it; returns after the final STOPPED report.
void ServiceMain(ServiceContext& context);

// Reports a state. Stop and shutdown are accepted in every state but START_PENDING; a non-zero
// service-specific code turns the Win32 code into 1066. On failure the loop is asked to stop.
bool send_status_to_scm(uint32_t state, uint32_t win32_exit_code, uint32_t service_exit_code,
                        uint32_t check_point, uint32_t wait_hint);
// Runs on the dispatcher thread: only reports STOP_PENDING and asks the loop to leave.
void service_ctrl_handler(uint32_t control);
void stop_service();
// Prints "terminateService !:<code>" and reports STOPPED with the code, as a service-specific
// code or as a Win32 error number.
void terminateService(uint32_t code, bool service_specific);

}  // namespace tarn
