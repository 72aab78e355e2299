/*
 * Tests that send-file results posted from several threads reach the handler on the event loop's
 * thread. set_handler and attach must come before the workers start. Each worker calls post while
 * the main thread drives process_events until all results are in.
 */
#include "distserver/upload/SendFileCompletions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "distserver/event/EventLoop.h"

using namespace tarn;

namespace {

// The socket field carries the worker index and the data-sent field a per-worker sequence number,
// which lets the handler check order.
SendFileResult result_of(uint32_t socket, uint32_t sequence) {
    SendFileResult r;
    r.m_socket = socket;
    r.m_result = 1;
    r.m_data_sent = sequence;
    return r;
}

}  // namespace

// Workers post while the event loop runs: every result arrives once, on the loop's thread, and
// each worker's results in the order it posted them.
TEST(SendFileCompletionsTest, ResultsOfSeveralWorkersReachTheLoopOnceEachInOrder) {
    constexpr uint32_t kWorkers = 4;
    constexpr uint32_t kEach = 3000;
    EventLoop server(EventLoop::Mechanism::Epoll);
    SendFileCompletions completions;
    std::vector<uint32_t> next(kWorkers, 0);
    uint32_t total = 0;
    bool ordered = true;
    const auto loop_thread = std::this_thread::get_id();
    completions.set_handler([&](const SendFileResult& r) {
        // A result counts as in order only if it has the next sequence expected for its worker and
        // runs on the thread calling process_events. One miss latches ordered to false.
        ordered = ordered && r.m_data_sent == next[r.m_socket] &&
                  std::this_thread::get_id() == loop_thread;
        next[r.m_socket] = r.m_data_sent + 1;
        ++total;
    });
    completions.attach(server);
    std::vector<std::thread> workers;
    for (uint32_t w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&completions, w] {
            for (uint32_t i = 0; i < kEach; ++i)
                completions.post(result_of(w, i));
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Runs until all 12000 results (4 × 3000) arrive or 20 seconds pass, so a lost result fails
    // the count instead of hanging.
    while (total < kWorkers * kEach && std::chrono::steady_clock::now() < deadline)
        server.process_events();
    for (auto& t : workers)
        t.join();
    // One more pass after the joins picks up results posted after the last iteration.
    server.process_events();
    EXPECT_EQ(kWorkers * kEach, total);
    EXPECT_TRUE(ordered);
}
