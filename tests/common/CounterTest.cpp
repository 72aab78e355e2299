/*
 * Tests Counter and MutexCounter through the same Counter interface. value() follows increments
 * minus decrements, and peak() is the highest value since the last read_peak or reset. read_peak
 * returns the peak and restarts it at the current value. Concurrent updates to MutexCounter must
 * not be lost.
 */
#include "common/Counter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace tarn;

TEST(Counter, ValueAndPeak) {
    MutexCounter locked;
    Counter plain;
    for (Counter* c : {static_cast<Counter*>(&locked), &plain}) {
        for (int i = 0; i < 3; ++i)
            c->increment();
        EXPECT_EQ(c->decrement(), 2);
        EXPECT_EQ(c->value(), 2);
        EXPECT_EQ(c->peak(), 3);
        EXPECT_EQ(c->read_peak(), 3);
        // read_peak returned 3 and restarted the peak at the current value, 2.
        EXPECT_EQ(c->peak(), 2);
        c->reset();
        EXPECT_EQ(c->value(), 0);
        EXPECT_EQ(c->peak(), 0);
    }
}

TEST(MutexCounter, ConcurrentUpdatesAreNotLost) {
    constexpr int kThreads = 4, kRounds = 20000;
    MutexCounter c;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                c.increment();
                c.decrement();
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(c.value(), 0);
    // Each thread adds at most one before taking it away, so the peak lies between 1 and the
    // thread count.
    EXPECT_GE(c.peak(), 1);
    EXPECT_LE(c.peak(), kThreads);
}
