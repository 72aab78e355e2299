#pragma once
// An event server that records registrations instead of running a loop, so that a handler's
// sockets, time-outs and timers armed can be read after each step; it can be told to refuse
// socket registrations. Posted tasks and millisecond timers wait until the test runs them.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "distserver/event/IOEventServer.h"

namespace tarn::test {

class FakeEventServer : public IOEventServer {
public:
    bool add_event(int fd, int type, const event_info* info) override {
        if (fd == 0) {
            return add_timer(info);
        }
        if (refuse) {
            return false;
        }
        registered[fd] = {type, info->timeout};
        callbacks[fd] = info->callback;
        info->callback->set_event_server(this);
        return true;
    }
    bool add_timer(const event_info* info) override {
        info->callback->set_event_server(this);
        added_timers.push_back(info->timeout);
        return true;
    }
    bool del_event(int, int) override { return true; }
    bool notify_fd_closed(int fd) override {
        registered.erase(fd);
        closed.push_back(fd);
        return true;
    }
    void run() override {}
    void exit_loop() override { exited = true; }
    void post(std::function<void()> task) override {
        std::lock_guard<std::mutex> hold(m_posted_lock);
        m_posted.push_back(std::move(task));
        m_posted_cv.notify_all();
    }
    uint64_t run_after(int delay_ms, std::function<void()> task) override {
        timers[++m_last_timer] = {delay_ms, std::move(task)};
        return m_last_timer;
    }
    void cancel_timer(uint64_t id) override { timers.erase(id); }

    // Waits up to `wait` for a posted task; false when none came.
    bool wait_posted(std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> hold(m_posted_lock);
        return m_posted_cv.wait_for(hold, wait, [this] { return !m_posted.empty(); });
    }
    // Runs, in order, what was posted so far; the number run.
    size_t run_posted() {
        std::vector<std::function<void()>> tasks;
        {
            std::lock_guard<std::mutex> hold(m_posted_lock);
            tasks.swap(m_posted);
        }
        for (auto& task : tasks) {
            task();
        }
        return tasks.size();
    }
    // Runs the millisecond timer `id` now, as the loop would once its time came.
    void fire_timer(uint64_t id) {
        auto task = std::move(timers.at(id).second);
        timers.erase(id);
        task();
    }

    bool refuse = false;
    bool exited = false;
    std::map<int, std::pair<int, int>> registered;  // fd -> (type, timeout)
    std::map<int, IEventCallback*> callbacks;
    std::vector<int> closed;
    std::vector<int32_t> added_timers;  // the time-out of each add_timer, in order
    std::map<uint64_t, std::pair<int, std::function<void()>>> timers;  // id -> (delay ms, task)

private:
    std::mutex m_posted_lock;
    std::condition_variable m_posted_cv;
    std::vector<std::function<void()>> m_posted;  // under m_posted_lock
    uint64_t m_last_timer = 0;
};

}  // namespace tarn::test
