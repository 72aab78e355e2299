#pragma once
// Send-file results on their way from the workers to the main thread: each is posted to the
// event loop, which takes every task posted so far in one go, after one wake-up, and runs them
// in the order they were posted. Under load, one wake-up and one read carry many results, where
// a record per result through the notification pipe cost a loopback send, a wake-up and a
// receive each.
#include <atomic>
#include <functional>

#include "distserver/upload/SendFileResult.h"

namespace tarn {

class IOEventServer;

class SendFileCompletions {
public:
    // Main thread: what is done with each result.
    using Handler = std::function<void(const SendFileResult&)>;

    SendFileCompletions() = default;
    SendFileCompletions(const SendFileCompletions&) = delete;
    SendFileCompletions& operator=(const SendFileCompletions&) = delete;

    // Both before the workers start.
    void set_handler(Handler handler) { m_handler = std::move(handler); }
    void attach(IOEventServer& server) { m_server = &server; }

    // Any thread.
    void post(const SendFileResult& result);

private:
    Handler m_handler;                              // main thread only once set
    std::atomic<IOEventServer*> m_server{nullptr};  // not owned; set once, then read
};

}  // namespace tarn
