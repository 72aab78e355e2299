/*
 * Runs each worker body on a std::thread created by start, which hands thread_main the object and
 * its own reference to the shared State. thread_main runs the subclass's run, logs any exception
 * it throws and then lowers the running count. request_stop raises the stop flag, signals the stop
 * event under State's lock and then calls the subclass's wake_for_stop. join takes the thread list
 * out under its lock and joins outside it.
 */
#include "common/SDThread.h"

#include <unistd.h>

#include <chrono>
#include <exception>
#include <system_error>

#include "common/Logging.h"
#include "platform/CrashReporter.h"

TARN_CLASS_LOGGER(SDThread)

namespace tarn {

SDThread::SDThread(int stack_size)
    : m_stack_size(stack_size < 0 ? 0 : stack_size), m_state(std::make_shared<State>()) {}

SDThread::~SDThread() {
    std::lock_guard<std::mutex> hold(m_threads_lock);
    for (auto& t : m_threads) {
        if (t.joinable())
            t.detach();
    }
}

bool SDThread::start(bool force) {
    std::lock_guard<std::mutex> hold(m_threads_lock);
    // running counts every live thread, so after a forced start a second thread runs the same run
    // on this object.
    if (m_state->running.load() > 0 && !force)
        return false;
    {
        std::lock_guard<std::mutex> event(m_state->lock);
        m_state->stop_signalled = false;
    }
    // Counted before the thread exists, so a thread that ends at once cannot lower the count
    // before its own start is counted.
    m_state->running.fetch_add(1);
    try {
        m_threads.emplace_back(&SDThread::thread_main, this, m_state);
    } catch (const std::system_error& e) {
        // No thread was made to lower the count, so the raise is undone here.
        m_state->running.fetch_sub(1);
        LOG4CPLUS_ERROR(logger(), "failed to create thread: " << e.what());
        return false;
    }
    return true;
}

void SDThread::request_stop() {
    // The flag is set before the event, so a worker woken by the event already sees stop_requested
    // as true.
    m_state->stop_requested.store(true);
    {
        std::lock_guard<std::mutex> event(m_state->lock);
        m_state->stop_signalled = true;
        m_state->stop_event.notify_all();
    }
    wake_for_stop();
}

bool SDThread::wait_stop(uint32_t milliseconds) {
    std::unique_lock<std::mutex> event(m_state->lock);
    auto signalled = [this] { return m_state->stop_signalled; };
    if (milliseconds == kWaitForever) {
        m_state->stop_event.wait(event, signalled);
        return true;
    }
    // wait_for with a predicate tests it first, so 0 ms returns the event's state at once.
    return m_state->stop_event.wait_for(event, std::chrono::milliseconds(milliseconds), signalled);
}

void SDThread::join() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> hold(m_threads_lock);
        // Threads started after this swap are not joined by this call.
        threads.swap(m_threads);
    }
    const auto self = std::this_thread::get_id();
    for (auto& t : threads) {
        // A worker that joins itself would wait forever; its own thread is left to end.
        if (t.get_id() == self) {
            t.detach();
        } else if (t.joinable()) {
            t.join();
        }
    }
}

bool SDThread::is_running() const {
    return m_state->running.load() > 0;
}

bool SDThread::stop_requested() const {
    return m_state->stop_requested.load();
}

void SDThread::thread_main(SDThread* self, std::shared_ptr<State> state) {
    // Threads do not inherit the alternate signal stack; without one of its own a stack
    // overflow in a worker would leave no crash report.
    CrashReporter::prepare_thread();
    LOG4CPLUS_DEBUG(logger(), "Thread id: " << ::gettid());
    try {
        self->run();
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(logger(), "Thread exception: " << e.what());
    } catch (...) {
        LOG4CPLUS_ERROR(logger(), "Unknown exception in thread");
    }
    state->running.fetch_sub(1);
    LOG4CPLUS_ERROR(logger(), "thread exit");
}

}  // namespace tarn
