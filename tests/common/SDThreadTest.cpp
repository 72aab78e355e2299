/*
 * Exercises SDThread's lifecycle through two small subclasses: Sleeper counts entries to and exits
 * from a wait_stop loop, and Thrower lets an exception escape run. The tests call start,
 * request_stop and join from the test thread. They poll Sleeper's atomic counters through
 * eventually, because run executes on another thread and its progress cannot be seen at once.
 */
#include "common/SDThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

using namespace tarn;

namespace {

// Polls condition every millisecond and returns false once ten seconds pass without it holding, so
// a stuck thread fails the test instead of hanging it.
template <typename Condition>
bool eventually(Condition condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Counts its entries and sleeps in wait_stop until asked to stop.
class Sleeper : public SDThread {
public:
    std::atomic<int> entered{0};
    std::atomic<int> left{0};

protected:
    void run() override {
        ++entered;
        // wait_stop returns false each time its timeout expires, so the loop ends only after
        // request_stop has signalled the event.
        while (!wait_stop(1000)) {
        }
        ++left;
    }
};

enum class Throws { standard, other };

class Thrower : public SDThread {
public:
    explicit Thrower(Throws kind) : m_kind(kind) {}

protected:
    void run() override {
        if (m_kind == Throws::standard)
            throw std::runtime_error("disk gone");
        throw 7;
    }

private:
    Throws m_kind;
};

}  // namespace

TEST(SDThread, StartStopAndStopEvent) {
    Sleeper t;
    EXPECT_FALSE(t.is_running());
    ASSERT_TRUE(t.start());
    EXPECT_TRUE(t.is_running());
    // A second plain start is refused while a thread is still running; the forced start(true) in
    // the next test gets past this.
    EXPECT_FALSE(t.start());
    ASSERT_TRUE(eventually([&] { return t.entered == 1; }));
    EXPECT_FALSE(t.wait_stop(0));
    EXPECT_FALSE(t.stop_requested());

    t.request_stop();
    t.join();
    EXPECT_EQ(t.left, 1);
    EXPECT_FALSE(t.is_running());
    EXPECT_TRUE(t.stop_requested());
    // Manual reset: the event stays signalled for every later wait.
    EXPECT_TRUE(t.wait_stop(0));
    EXPECT_TRUE(t.wait_stop(SDThread::kWaitForever));
}

TEST(SDThread, ForcedStartRunsASecondThread) {
    Sleeper t;
    ASSERT_TRUE(t.start());
    ASSERT_TRUE(t.start(true));
    ASSERT_TRUE(eventually([&] { return t.entered == 2; }));
    t.request_stop();
    t.join();
    EXPECT_EQ(t.left, 2);
    EXPECT_FALSE(t.is_running());
}

TEST(SDThread, ExceptionEscapingRunEndsOnlyThatThread) {
    for (Throws kind : {Throws::standard, Throws::other}) {
        Thrower t(kind);
        ASSERT_TRUE(t.start());
        t.join();
        EXPECT_FALSE(t.is_running());
        // Not running any more, so a plain start is accepted again.
        EXPECT_TRUE(t.start());
        t.join();
    }
}
