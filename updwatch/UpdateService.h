#pragma once
// The service TarnDistServerUpdate: its entry, run by the service dispatcher (or in the
// foreground), and its control handler.
#include <cstdint>

#include "platform/ServiceDispatcher.h"

namespace tarn {

constexpr const char* kUpdateServiceName = "TarnDistServerUpdate";
constexpr const char* kUpdateServiceDisplayName = "Tarn Accelerate Service Update";
// "Tarn release upgrade service".
constexpr const char* kUpdateServiceDescription = "Tarn发行升级服务";
constexpr const char* kUpdateConfigPath = "../conf/adminsvr.conf";
constexpr const char* kUpdateLoggingPath = "../conf/log4c_updatemonitorsvr.properties";

class UpdateService {
public:
    // The service entry: makes the program's directory current, reports its start, reads the
    // settings, runs the update loop until a stop and reports the stop.
    static void service_main(ServiceContext& context);
    // Stop and shutdown end the loop; any other control re-reports the current state.
    static void control_handler(uint32_t control);
};

}  // namespace tarn
