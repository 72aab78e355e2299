#pragma once
// Installs, starts, stops and removes one of the system's services for an installer, with the
// installer's results and message boxes. The service manager is the one under $TARN_SCM_DIR,
// looked up again at every call.
#include <string>

#include "platform/ServiceCommands.h"
#include "platform/ServiceManager.h"

namespace tarn {

// What the user is told when an operation fails, one text per situation. A null text means
// the situation passes without a message.
struct ServiceSetupMessages {
    const char* install_open_scm;
    const char* install_duplicate_name;
    const char* install_failed;
    const char* install_exists;
    const char* start_open_scm;
    const char* start_open_service;
    const char* start_running;
    const char* start_failed;
    const char* start_query;
    const char* start_timeout;
    const char* stop_open_scm;
    const char* stop_open_service;
    const char* stop_query;
    const char* stop_failed;
    const char* stop_timeout;
    const char* remove_open_scm;
    const char* remove_open_service;
    const char* remove_failed;
};

class ServiceSetup {
public:
    // `program` gives the service's names, description and the polling limits of the waits.
    // `missing_on_remove` is what the installer's removal returns when the service is not there.
    ServiceSetup(const ServiceProgram& program, const ServiceSetupMessages& messages,
                 int missing_on_remove);

    // The service of the main program (TarnDistServer) and of the update monitor
    // (TarnDistServerUpdate).
    static ServiceSetup& main_service();
    static ServiceSetup& update_service();

    int install(const char* binary_path);
    int start();
    // The uninstaller's variants also report a service that cannot be opened.
    int stop(bool uninstalling);
    int remove(bool uninstalling);

private:
    enum class Wait { Reached, Timeout, Failed };

    // Shows the text (when there is one) with the error as the thread's last error.
    void fail(const char* text, const char* caption, int error) const;
    Wait wait_for_stop(ServiceManager& scm, uint32_t state);

    // Manager under program.scm_dir, or $TARN_SCM_DIR read now when that is empty.
    ServiceManager manager() const;

    const ServiceProgram m_program;
    const ServiceSetupMessages m_messages;
    const int m_missing_on_remove;
};

}  // namespace tarn
