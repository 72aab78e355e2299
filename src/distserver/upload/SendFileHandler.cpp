#include "distserver/upload/SendFileHandler.h"

#include <exception>

#include "common/AppClock.h"
#include "common/Logging.h"

// The workers log under the pool's name, beside the pool's own lines.
TARN_CLASS_LOGGER(SendFileThreadPool)

namespace tarn {

void SendFileThreadPool::SendFileHandler::run() {
    LOG4CPLUS_INFO(logger(), "sendfile thread started now.");
    for (;;) {
        SendFileRequestEx request;
        if (m_queue.pop(request, kQueueWaitMs)) {
            if (request.m_socket >= 0) {
                ++m_pool.m_active_threads;
                try {
                    m_pool.write_result(m_pool.do_sendfile(request));
                } catch (const std::exception& e) {
                    LOG4CPLUS_ERROR(logger(), "Thread exception: " << e.what());
                } catch (...) {
                    LOG4CPLUS_ERROR(logger(), "Unknown exception in thread");
                }
                --m_pool.m_active_threads;
            }
            if (!stop_requested()) {
                continue;
            }
        } else {
            // Idle: a file nobody asks for any more lets its mapping go.
            m_pool.m_mappings.sweep(m_pool.m_clock.steady_ms());
        }
        if (stop_requested()) {
            break;
        }
    }
    LOG4CPLUS_INFO(logger(), "sendfile thread stopped!");
}

}  // namespace tarn
