#pragma once
// Send-file results on their way from the workers to the main thread. A worker appends its
// result to a list and wakes the main thread through an event descriptor only when no wake-up
// is pending yet; the main thread takes every result the list holds in one go, in the order
// they were posted. Under load, one wake-up and one read carry many results, where a record
// per result through the notification pipe cost a loopback send, a wake-up and a receive each.
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "common/UniqueFd.h"
#include "distserver/event/IEventCallback.h"
#include "distserver/upload/SendFileResult.h"

namespace tarn {

class SendFileCompletions : public DefaultEventCallBack {
public:
    // Main thread: what is done with each result.
    using Handler = std::function<void(const SendFileResult&)>;

    SendFileCompletions();
    SendFileCompletions(const SendFileCompletions&) = delete;
    SendFileCompletions& operator=(const SendFileCompletions&) = delete;

    void set_handler(Handler handler) { m_handler = std::move(handler); }
    // Registers the event descriptor with the loop; false when there is none or the loop
    // refuses it (no result would ever be handled then).
    bool attach(IOEventServer& server);
    int event_fd() const { return m_event_fd.get(); }

    // Any thread.
    void post(const SendFileResult& result);
    // Main thread: hands every result posted so far to the handler; returns how many.
    size_t drain();

    int handle_read(int fd, event_info* info) override;

private:
    std::mutex m_lock;
    std::vector<SendFileResult> m_posted;  // under m_lock
    bool m_wake_pending = false;           // under m_lock: the descriptor was written since the
                                           // last drain
    std::vector<SendFileResult> m_taken;   // main thread only; kept to reuse its capacity
    Handler m_handler;                     // main thread only
    UniqueFd m_event_fd;
};

}  // namespace tarn
