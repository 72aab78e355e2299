#include "distserver/upload/SendFileCompletions.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "distserver/event/EventLoop.h"

using namespace tarn;

namespace {

SendFileResult result_of(uint32_t socket, uint32_t sequence) {
    SendFileResult r;
    r.m_socket = socket;
    r.m_result = 1;
    r.m_data_sent = sequence;
    return r;
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

}  // namespace

TEST(SendFileCompletionsTest, ResultsPostedBeforeTheDrainShareOneWakeUpAndKeepTheirOrder) {
    SendFileCompletions completions;
    std::vector<uint32_t> handled;
    completions.set_handler([&](const SendFileResult& r) { handled.push_back(r.m_socket); });
    ASSERT_GE(completions.event_fd(), 0);
    EXPECT_FALSE(readable(completions.event_fd()));
    for (uint32_t fd : {7u, 5u, 9u})
        completions.post(result_of(fd, 0));
    // One write of the descriptor for the three.
    uint64_t wakes = 0;
    ASSERT_EQ(ssize_t(sizeof wakes), ::read(completions.event_fd(), &wakes, sizeof wakes));
    EXPECT_EQ(1u, wakes);

    EXPECT_EQ(3u, completions.drain());
    EXPECT_EQ((std::vector<uint32_t>{7, 5, 9}), handled);
    EXPECT_FALSE(readable(completions.event_fd()));
    // The next result after a drain wakes the main thread again.
    completions.post(result_of(4, 0));
    EXPECT_TRUE(readable(completions.event_fd()));
    EXPECT_EQ(1u, completions.drain());
    EXPECT_EQ(4u, handled.back());
}

// Workers post while the event loop drains: every result arrives once, and each worker's
// results in the order it posted them.
TEST(SendFileCompletionsTest, ResultsOfSeveralWorkersReachTheLoopOnceEachInOrder) {
    constexpr uint32_t kWorkers = 4;
    constexpr uint32_t kEach = 3000;
    EventLoop server(EventLoop::Mechanism::Epoll);
    SendFileCompletions completions;
    std::vector<uint32_t> next(kWorkers, 0);
    uint32_t total = 0;
    bool ordered = true;
    completions.set_handler([&](const SendFileResult& r) {
        ordered = ordered && r.m_data_sent == next[r.m_socket];
        next[r.m_socket] = r.m_data_sent + 1;
        ++total;
    });
    ASSERT_TRUE(completions.attach(server));
    std::vector<std::thread> workers;
    for (uint32_t w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&completions, w] {
            for (uint32_t i = 0; i < kEach; ++i)
                completions.post(result_of(w, i));
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (total < kWorkers * kEach && std::chrono::steady_clock::now() < deadline)
        server.process_events();
    for (auto& t : workers)
        t.join();
    EXPECT_EQ(kWorkers * kEach, total);
    EXPECT_TRUE(ordered);
    EXPECT_EQ(0u, completions.drain());
}
