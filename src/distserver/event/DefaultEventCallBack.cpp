/*
 * Fallback handlers that only log a warning naming the descriptor. The read, write and error
 * handlers each return 0.
 */
#include "distserver/event/IEventCallback.h"

#include "common/Logging.h"

TARN_CLASS_LOGGER(DefaultEventCallBack)

namespace tarn {

int DefaultEventCallBack::handle_read(int fd, event_info*) {
    LOG4CPLUS_WARN(logger(), "!! fd " << fd << " becomes readable.");
    return 0;
}

int DefaultEventCallBack::handle_write(int fd, event_info*) {
    LOG4CPLUS_WARN(logger(), "!! fd " << fd << " becomes writable.");
    return 0;
}

int DefaultEventCallBack::handle_error(int fd, event_info*) {
    LOG4CPLUS_WARN(logger(), "!! fd " << fd << " is in error state.");
    return 0;
}

void DefaultEventCallBack::handle_timeout(int fd, event_info* info) {
    // info may be null; the time-out is then logged as 0.
    LOG4CPLUS_WARN(logger(), "!! fd " << fd << " timeout(" << (info ? info->timeout : 0) << ").");
}

}  // namespace tarn
