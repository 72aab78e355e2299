#include "common/SDQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace tarn;

TEST(SDQueue, RingWrapKeepsOrder) {
    SDQueue<std::string> q(3);
    std::string v;
    for (const char* s : {"a", "b", "c"})
        ASSERT_TRUE(q.push(s, -1));
    // Full: refused at once and nothing changes.
    EXPECT_FALSE(q.push("x", -1));
    EXPECT_EQ(q.size(), 3);
    ASSERT_TRUE(q.pop(v, -1));
    EXPECT_EQ(v, "a");
    ASSERT_TRUE(q.pop(v, -1));
    EXPECT_EQ(v, "b");
    ASSERT_TRUE(q.push("d", -1));
    ASSERT_TRUE(q.push("e", -1));
    std::vector<std::string> rest;
    while (q.pop(v, -1))
        rest.push_back(v);
    EXPECT_EQ(rest, (std::vector<std::string>{"c", "d", "e"}));
    EXPECT_EQ(q.size(), 0);
    EXPECT_EQ(q.capacity(), 3);
}

TEST(SDQueue, PeakAndReset) {
    SDQueue<int> q(5);
    int v;
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(q.push(i, -1));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(q.pop(v, -1));
    EXPECT_EQ(q.peak(true), 5);
    EXPECT_EQ(q.peak(false), 2);
    ASSERT_TRUE(q.push(9, -1));
    EXPECT_EQ(q.peak(false), 3);
}

TEST(SDQueue, NoCapacityRefusesWithoutBlocking) {
    for (int capacity : {0, -4}) {
        SDQueue<int> q(capacity);
        EXPECT_EQ(q.capacity(), 0);
        // Time-out 0 would otherwise wait for room that never comes.
        EXPECT_FALSE(q.push(1, 0));
    }
}

TEST(SDQueue, TimedWaitsGiveUp) {
    SDQueue<int> q(1);
    int v = 0;
    EXPECT_FALSE(q.pop(v, -1));

    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(q.pop(v, 100));
    // A positive time-out must really wait, not act like -1.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));

    ASSERT_TRUE(q.push(1, -1));
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(q.push(2, 100));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    ASSERT_TRUE(q.pop(v, -1));
    EXPECT_EQ(v, 1);
}

TEST(SDQueue, ZeroTimeoutBlocksUntilTheOtherSideActs) {
    SDQueue<int> q(1);
    // pop(0) on an empty queue can only succeed by waiting for the producer.
    std::atomic<bool> popped{false};
    int got = 0;
    std::thread consumer([&] { popped = q.pop(got, 0); });
    // Not needed for the result: it only gives the consumer time to block first, so that a
    // pop that does not wait would be caught.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(q.push(42, -1));
    consumer.join();
    EXPECT_TRUE(popped);
    EXPECT_EQ(got, 42);

    // push(0) on a full queue can only succeed by waiting for the consumer.
    ASSERT_TRUE(q.push(1, -1));
    std::atomic<bool> pushed{false};
    std::thread producer([&] { pushed = q.push(2, 0); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int v = 0;
    ASSERT_TRUE(q.pop(v, -1));
    EXPECT_EQ(v, 1);
    producer.join();
    EXPECT_TRUE(pushed);
    ASSERT_TRUE(q.pop(v, -1));
    EXPECT_EQ(v, 2);
}

// Several blocked producers and consumers on a tiny queue: a wake-up that is not passed on
// leaves a waiter blocked for ever and the test hangs.
TEST(SDQueue, ManyWaitersAllProgress) {
    constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 2000;
    SDQueue<int> q(2);
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&] {
            int v;
            while (q.pop(v, 0) && v >= 0) {
                sum += v;
                ++count;
            }
        });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&] {
            for (int i = 1; i <= kPerProducer; ++i)
                ASSERT_TRUE(q.push(i, 0));
        });
    }
    for (auto& t : producers)
        t.join();
    for (int c = 0; c < kConsumers; ++c)
        ASSERT_TRUE(q.push(-1, 0));
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(count.load(), kProducers * kPerProducer);
    EXPECT_EQ(sum.load(), long{kProducers} * kPerProducer * (kPerProducer + 1) / 2);
    EXPECT_LE(q.peak(false), 2);
}

TEST(SDQueue, ReleasedConsumersStopWaitingButStillTakeWhatIsQueued) {
    SDQueue<int> q(4);
    // Waits only a release can end within the test's patience.
    constexpr int kLong = 600000;
    const auto patience = std::chrono::seconds(30);
    auto pop_async = [&q](int timeout_ms) {
        return std::async(std::launch::async, [&q, timeout_ms] {
            int v = 0;
            return q.pop(v, timeout_ms) ? v : -1;
        });
    };
    // Ends a pop left waiting, so that a failure does not hang the test.
    auto finish = [&q](std::future<int>& pop) {
        if (pop.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            q.push(99, -1);
        return pop.get();
    };

    std::future<int> waiting_long = pop_async(kLong);
    std::future<int> waiting_forever = pop_async(0);
    q.release_consumers();
    EXPECT_EQ(std::future_status::ready, waiting_long.wait_for(patience));
    EXPECT_EQ(std::future_status::ready, waiting_forever.wait_for(patience));
    EXPECT_EQ(-1, finish(waiting_long));
    EXPECT_EQ(-1, finish(waiting_forever));

    // Producers are not affected, and what they queue still comes out in order.
    ASSERT_TRUE(q.push(1, kLong));
    ASSERT_TRUE(q.push(2, kLong));
    int v = 0;
    ASSERT_TRUE(q.pop(v, kLong));
    EXPECT_EQ(1, v);
    ASSERT_TRUE(q.pop(v, kLong));
    EXPECT_EQ(2, v);
    std::future<int> empty = pop_async(kLong);
    EXPECT_EQ(std::future_status::ready, empty.wait_for(patience));
    EXPECT_EQ(-1, finish(empty));
}
