#pragma once
// Base of every worker thread: a body to run and a manual-reset stop event.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarn {

class SDThread {
public:
    // wait_stop time-out that waits without limit.
    static constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

    // The stack size is kept for the owners that state one; threads get the system default
    // stack, which is large enough for every worker. A negative value is taken as 0.
    explicit SDThread(int stack_size = 0);
    // Does not stop or wait for the thread: owners stop and join their worker before they
    // destroy it. A thread still running is detached so that process exit is not blocked.
    virtual ~SDThread();
    SDThread(const SDThread&) = delete;
    SDThread& operator=(const SDThread&) = delete;

    // Refuses while running unless forced; a forced start runs a further thread on this object.
    // The stop event is made non-signalled again; the stop-requested flag is left as it is.
    bool start(bool force = false);
    // Asks the worker to stop; never waits. Any thread may call it.
    void request_stop();
    // True once the stop event is signalled (it stays signalled), false when the time ran out.
    // 0 tests the event without waiting; kWaitForever waits without limit.
    bool wait_stop(uint32_t milliseconds);
    // Waits without limit until every thread started on this object has ended.
    void join();

    bool is_running() const;
    bool stop_requested() const;
    int stack_size() const { return m_stack_size; }

protected:
    virtual void run() = 0;
    // Called by request_stop once the stop event is set, on the thread that asks: a worker that
    // waits on something besides the stop event (its queue) ends that wait here, so that it
    // sees the stop at once rather than when the wait times out. Must not block.
    virtual void wake_for_stop() {}

private:
    // What a thread touches after its body returns lives here, shared with the thread, so that
    // a finished thread never reaches into a destroyed worker object.
    struct State {
        std::mutex lock;  // guards stop_signalled
        std::condition_variable stop_event;
        bool stop_signalled = false;
        std::atomic<bool> stop_requested{false};
        std::atomic<int> running{0};  // threads that have not returned from run yet
    };

    static void thread_main(SDThread* self, std::shared_ptr<State> state);

    const int m_stack_size;
    const std::shared_ptr<State> m_state;
    std::mutex m_threads_lock;  // guards m_threads
    std::vector<std::thread> m_threads;
};

}  // namespace tarn
