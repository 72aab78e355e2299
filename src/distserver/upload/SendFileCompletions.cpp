#include "distserver/upload/SendFileCompletions.h"

#include "common/Logging.h"
#include "distserver/event/IOEventServer.h"

TARN_CLASS_LOGGER(SendFileCompletions)

namespace tarn {

void SendFileCompletions::post(const SendFileResult& result) {
    IOEventServer* server = m_server.load();
    if (server == nullptr) {
        // Requests come through the loop, so a result before it exists is a wiring fault.
        LOG4CPLUS_ERROR(logger(), "send-file result for socket "
                                      << result.m_socket << " before the event loop, dropped");
        return;
    }
    server->post([this, result] {
        if (m_handler) {
            m_handler(result);
        }
    });
}

}  // namespace tarn
