/*
 * Tests the event loop's registration, dispatch, time-out, timer and posted-task rules under both
 * select and epoll, then each poller's own limits, the factory's choice of backend and the default
 * callback's warnings. The fixtures drive the loop one pass at a time through process_events, with
 * a loop clock and a steady clock that the test sets by hand, so time-outs are reached without
 * sleeping. A Recorder logs every callback with its descriptor and the timeout from event_info.
 * Its on_event hook lets a test act from inside dispatch: registering again, closing other sockets
 * or moving the clocks. info builds each event_info on the stack, so tests that later check the
 * timeout in a callback expect the loop to keep what it needs from add_event.
 */
#include "common/AppClock.h"
#include "common/ConfigReader.h"
#include "distserver/event/EventLoop.h"
#include "distserver/event/EventServerFactory.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "support/LogCapture.h"

namespace tarn {
namespace {

// Connected pair of sockets closed on destruction.
struct SocketPair {
    // -1 marks a side that is closed or was never opened, and the destructor skips it. Tests that
    // close a side by hand set it to -1 so it is not closed a second time.
    int a = -1;
    int b = -1;
    // AF_UNIX stream pair: both ends are writable at once, and a byte written to one end makes the
    // other readable.
    SocketPair() { EXPECT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, &a)); }
    // Takes ownership of descriptors that are already open, as tcp_pair and the high-numbered
    // duplicate do; -1 for either side means there is nothing to close.
    SocketPair(int x, int y) : a(x), b(y) {}
    ~SocketPair() {
        if (a >= 0)
            ::close(a);
        if (b >= 0)
            ::close(b);
    }
    // A copy would close the same descriptors twice, so pairs live in place or behind unique_ptr.
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
};

// Loopback TCP pair: only TCP carries the urgent byte that puts a socket in the exception set.
SocketPair tcp_pair() {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    EXPECT_EQ(0, ::listen(listener, 1));
    // The port was left at zero, so bind chose a free one; getsockname reads it back into addr so
    // that connect reaches this listener.
    EXPECT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len));
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(0, ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    // The backlog of 1 covers the single connect. The listener is closed once accept has returned
    // the server end.
    int server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    // The server end comes first: tests register t.a and send the urgent byte from t.b.
    return SocketPair(server, client);
}

// TIMEOUT covers both idle time-outs on sockets and timers registered on descriptor 0.
enum Call { READ, WRITE, ERROR, TIMEOUT };

// Overrides every DefaultEventCallBack handler to record the call, the descriptor and the
// event_info timeout, so tests can check which handler ran and with what.
struct Recorder : DefaultEventCallBack {
    struct Event {
        Call call;
        int fd;
        int32_t timeout;
    };
    std::vector<Event> events;
    // Runs after each record; tests use it to register again, post, close sockets or advance the
    // clocks while the loop is in the middle of a pass.
    std::function<void(Call, int)> on_event;

    void record(Call c, int fd, event_info* info) {
        events.push_back({c, fd, info->timeout});
        if (on_event)
            on_event(c, fd);
    }
    // The comma operator records first, then yields 0 as the handler's result.
    int handle_read(int fd, event_info* info) override { return record(READ, fd, info), 0; }
    int handle_write(int fd, event_info* info) override { return record(WRITE, fd, info), 0; }
    int handle_error(int fd, event_info* info) override { return record(ERROR, fd, info), 0; }
    void handle_timeout(int fd, event_info* info) override { record(TIMEOUT, fd, info); }
    std::vector<Call> calls() const {
        std::vector<Call> out;
        for (const Event& e : events)
            out.push_back(e.call);
        return out;
    }
};

enum class Backend { Select, Epoll };

// Clock, recording handler and registration helpers for a fixture over one server.
template <class Base>
class ServerFixture : public Base {
protected:
    // Millisecond reading that clock() hands to the loop. It starts at 1,000,000,000, and tests
    // add to it to cross idle time-outs and timer delays.
    int64_t m_clock = 1'000'000'000;
    Recorder m_handler;

    // Passed only to EventServerTest's loop. The select and epoll fixtures build their loops
    // without a steady clock.
    int64_t m_steady = 0;

    // The lambda captures this, so the loop sees the field's current value on each call rather
    // than a value taken at construction.
    std::function<int64_t()> clock() {
        return [this] { return m_clock; };
    }
    std::function<int64_t()> steady() {
        return [this] { return m_steady; };
    }
    virtual IOEventServer& server() = 0;
    // Without an explicit callback, events go to m_handler.
    event_info info(int32_t timeout = 0, IEventCallback* cb = nullptr) {
        event_info i;
        i.timeout = timeout;
        i.callback = cb ? cb : &m_handler;
        return i;
    }
    // Returns add_event's result so tests can assert refusals. Descriptor 0 with type 0 is the
    // timer form used by the timer tests.
    bool add(int fd, int type, int32_t timeout = 0, IEventCallback* cb = nullptr) {
        event_info i = info(timeout, cb);
        return server().add_event(fd, type, &i);
    }
};

// The behaviour the loop keeps the same under both pollers.
class EventServerTest : public ServerFixture<::testing::TestWithParam<Backend>> {
protected:
    IOEventServer& server() override { return m_loop; }
    int process() { return m_loop.process_events(); }
    int count() const { return m_loop.registered_count(); }
    bool registered(int fd) const { return m_loop.is_registered(fd); }
    size_t timers() const { return m_loop.timer_count(); }
    std::string log_name() const { return "EventLoop"; }

    // Declared in the derived class, so it is built after the base's m_clock and m_steady that the
    // clock lambdas read; GetParam chooses the poller.
    EventLoop m_loop{
        GetParam() == Backend::Select ? EventLoop::Mechanism::Select : EventLoop::Mechanism::Epoll,
        clock(), steady()};
};

// Runs every TEST_P once per backend, with test names ending in Select or Epoll.
INSTANTIATE_TEST_SUITE_P(Backends, EventServerTest,
                         ::testing::Values(Backend::Select, Backend::Epoll),
                         [](const ::testing::TestParamInfo<Backend>& p) {
                             return p.param == Backend::Select ? "Select" : "Epoll";
                         });

TEST_P(EventServerTest, RegisteringAgainMergesBitsAndReplacesTheRecord) {
    SocketPair p;
    Recorder second;
    ASSERT_TRUE(add(p.a, EV_READ, 0));
    // The same descriptor again: the write and persist bits join the earlier read bit, while the
    // new timeout and callback replace the old ones, so count stays 1.
    ASSERT_TRUE(add(p.a, EV_WRITE | EV_PERSIST, 7000, &second));
    EXPECT_EQ(1, count());

    // Writable at once; the merged read bit still wants the peer's byte.
    process();
    // Nothing is readable yet, so only WRITE fires, and it goes to second with timeout 7000; the
    // first handler hears nothing.
    ASSERT_EQ(std::vector<Call>{WRITE}, second.calls());
    EXPECT_EQ(7000, second.events[0].timeout);
    EXPECT_TRUE(m_handler.events.empty());

    ASSERT_EQ(1, ::write(p.b, "x", 1));
    // With a byte waiting, read wins this pass over the still-ready write, so the second call is
    // READ.
    process();
    EXPECT_EQ((std::vector<Call>{WRITE, READ}), second.calls());
    // Persistence came with the second registration.
    EXPECT_TRUE(registered(p.a));
}

TEST_P(EventServerTest, ReadWinsOverWriteAndBitsGoOneByOne) {
    SocketPair p;
    ASSERT_EQ(1, ::write(p.b, "x", 1));
    ASSERT_TRUE(add(p.a, EV_READ | EV_WRITE));

    // Both directions are ready, but only READ is dispatched; as a one-shot registration it uses
    // up only the read bit.
    process();
    EXPECT_EQ(std::vector<Call>{READ}, m_handler.calls());
    ASSERT_TRUE(registered(p.a)) << "write bit still registered";

    // The remaining write bit fires on the next pass, and with no bits left the entry is removed.
    process();
    EXPECT_EQ((std::vector<Call>{READ, WRITE}), m_handler.calls());
    EXPECT_FALSE(registered(p.a));
}

TEST_P(EventServerTest, PersistenceDecidesWhetherAReadRegistrationStays) {
    struct Case {
        int type;
        bool stays;
    };
    for (Case c : {Case{EV_READ, false}, Case{EV_READ | EV_PERSIST, true}}) {
        SocketPair p;
        Recorder r;
        ASSERT_EQ(1, ::write(p.b, "x", 1));
        ASSERT_TRUE(add(p.a, c.type, 0, &r));
        // The byte is never read, so the socket stays readable over both passes: a persistent
        // registration fires twice and a one-shot registration fires once.
        process();
        process();
        EXPECT_EQ(c.stays ? 2u : 1u, r.events.size()) << c.type;
        EXPECT_EQ(c.stays, registered(p.a)) << c.type;
        // Unregisters before p is closed at the end of the iteration, so the next case, which may
        // get the same descriptor number, starts with no leftover entry.
        server().notify_fd_closed(p.a);
    }
}

// A one-shot registration that went with its event stays silent while the socket stays
// readable, and hears the socket again once it is registered again, one-shot or persistent.
TEST_P(EventServerTest, ALapsedOneShotRegistrationHearsNothingUntilRegisteredAgain) {
    SocketPair p;
    ASSERT_EQ(1, ::write(p.b, "x", 1));
    ASSERT_TRUE(add(p.a, EV_READ));
    process();
    ASSERT_EQ(1u, m_handler.events.size());
    // A second byte arrives while the one-shot registration has lapsed, and two passes add
    // nothing.
    ASSERT_EQ(1, ::write(p.b, "y", 1));
    process();
    process();
    EXPECT_EQ(1u, m_handler.events.size());

    // One-shot again: exactly one more event over two passes, bringing the total to 2.
    ASSERT_TRUE(add(p.a, EV_READ));
    process();
    process();
    EXPECT_EQ(2u, m_handler.events.size());
    // Persistent: both passes fire, taking the count from 2 to 4.
    ASSERT_TRUE(add(p.a, EV_READ | EV_PERSIST));
    process();
    process();
    EXPECT_EQ(4u, m_handler.events.size());
    server().notify_fd_closed(p.a);
}

TEST_P(EventServerTest, IdleTimeoutFiresOnceAndRemovesTheEntry) {
    SocketPair p;
    // Type 0 with a 5000 timeout watches only for idleness.
    ASSERT_TRUE(add(p.a, 0, 5000));
    m_clock += 4000;
    process();
    EXPECT_TRUE(m_handler.events.empty());

    // At 5000 elapsed the time-out fires, so reaching the deadline exactly is enough; at 4000 it
    // had not fired.
    m_clock += 1000;
    process();
    ASSERT_EQ(std::vector<Call>{TIMEOUT}, m_handler.calls());
    EXPECT_EQ(p.a, m_handler.events[0].fd);
    EXPECT_EQ(5000, m_handler.events[0].timeout);
    EXPECT_EQ(0, count());

    // The entry was removed when it fired, so another 10000 brings nothing.
    m_clock += 10000;
    process();
    EXPECT_EQ(1u, m_handler.events.size());
}

TEST_P(EventServerTest, RegisteringWithoutBitsOrTimeoutIsRefused) {
    SocketPair p;
    test::LogCapture log(log_name());
    EXPECT_FALSE(add(p.a, 0, 0));
    EXPECT_TRUE(log.contains("Invalid parameter: event_type is 0 and timeout = 0"));
    // A null event_info and one without a callback are refused too, and none of the three refusals
    // leaves an entry.
    EXPECT_FALSE(server().add_event(p.a, EV_READ, nullptr));
    event_info no_callback;
    EXPECT_FALSE(server().add_event(p.a, EV_READ, &no_callback));
    EXPECT_EQ(0, count());
}

TEST_P(EventServerTest, TimersAreOneShotAndNeedADelay) {
    // Descriptor 0 means a timer, so a zero delay is refused just as a zero timeout is for a
    // socket.
    EXPECT_FALSE(add(0, 0, 0)) << "a timer without a delay";
    ASSERT_TRUE(add(0, 0, 1000)) << "socket 0 means a timer";

    process();
    EXPECT_TRUE(m_handler.events.empty());
    m_clock += 1000;
    process();
    ASSERT_EQ(std::vector<Call>{TIMEOUT}, m_handler.calls());
    EXPECT_EQ(0, m_handler.events[0].fd);
    // The timer was removed as it fired, so 5000 more brings no second call.
    EXPECT_EQ(0u, timers());

    m_clock += 5000;
    process();
    EXPECT_EQ(1u, m_handler.events.size());
}

TEST_P(EventServerTest, TimerHandlerCanReArmItself) {
    // Each firing adds a fresh 1000 timer from inside the handler. Three advances of 1000 give
    // three firings and leave the last timer pending.
    m_handler.on_event = [this](Call, int) {
        event_info again = info(1000);
        server().add_timer(&again);
    };
    ASSERT_TRUE(add(0, 0, 1000));
    for (int i = 0; i < 3; ++i) {
        m_clock += 1000;
        process();
    }
    EXPECT_EQ(3u, m_handler.events.size());
    EXPECT_EQ(1u, timers());
}

TEST_P(EventServerTest, DelEventDropsBitsThenTheEntry) {
    SocketPair p, q;
    ASSERT_TRUE(add(p.a, EV_READ | EV_WRITE));
    // Only the read bit is cleared; the write bit keeps the entry.
    EXPECT_TRUE(server().del_event(p.a, EV_READ));
    ASSERT_TRUE(registered(p.a));

    // Readable as well, but only write is wanted now.
    ASSERT_EQ(1, ::write(p.b, "x", 1));
    // The socket is readable and writable, but only WRITE is dispatched because only write is
    // registered.
    process();
    EXPECT_EQ(std::vector<Call>{WRITE}, m_handler.calls());

    ASSERT_TRUE(add(q.a, EV_WRITE | EV_PERSIST));
    // Clearing the only bit removes the entry even though it is persistent, so a second del_event
    // on it fails.
    EXPECT_TRUE(server().del_event(q.a, EV_WRITE));
    EXPECT_FALSE(registered(q.a));
    EXPECT_FALSE(server().del_event(q.a, EV_WRITE));
    EXPECT_EQ(0, count());
}

TEST_P(EventServerTest, HandlerClosingAnotherSocketMidPassIsSafe) {
    SocketPair p, q;
    ASSERT_EQ(1, ::write(p.b, "x", 1));
    ASSERT_EQ(1, ::write(q.b, "x", 1));
    // The loop serves whichever socket comes first, and that handler unregisters the other
    // mid-pass. The test expects the loop to skip it, giving one event and one registration left.
    m_handler.on_event = [&](Call, int fd) {
        // The first socket handled unregisters the other one, as a session manager might.
        server().notify_fd_closed(fd == p.a ? q.a : p.a);
    };
    ASSERT_TRUE(add(p.a, EV_READ | EV_PERSIST));
    ASSERT_TRUE(add(q.a, EV_READ | EV_PERSIST));
    process();
    EXPECT_EQ(1u, m_handler.events.size());
    EXPECT_EQ(1, count());
}

TEST_P(EventServerTest, NotifyFdClosedOnUnknownSocketIsQuiet) {
    test::LogCapture log(log_name(), log4cplus::WARN_LOG_LEVEL);
    // 12345 was never registered: the call returns false, and the captured log at WARN level stays
    // empty.
    EXPECT_FALSE(server().notify_fd_closed(12345));
    EXPECT_TRUE(log.lines().empty());
}

TEST_P(EventServerTest, UrgentDataReportsAnErrorAndRemovesTheEntry) {
    SocketPair t = tcp_pair();
    // MSG_OOB sends one urgent byte, which the loop reports through handle_error rather than as a
    // read.
    ASSERT_EQ(1, ::send(t.b, "!", 1, MSG_OOB));
    ASSERT_TRUE(add(t.a, EV_READ));
    // Up to 50 passes, since loopback may deliver the urgent byte a moment later; the loop stops
    // at the first event.
    for (int i = 0; i < 50 && m_handler.events.empty(); ++i)
        process();
    EXPECT_EQ(std::vector<Call>{ERROR}, m_handler.calls());
    EXPECT_FALSE(registered(t.a));
}

TEST_P(EventServerTest, ExitLoopFromAnotherThreadEndsRun) {
    SocketPair p;
    ASSERT_TRUE(add(p.a, EV_READ | EV_PERSIST));
    test::LogCapture log(log_name());
    // run blocks on the async thread until exit_loop, called from this thread, ends it.
    auto done = std::async(std::launch::async, [this] { server().run(); });
    server().exit_loop();
    ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(20)));
    // exit_loop leads to both exit lines. SelectFailureEndsTheLoop shows that a failing select
    // logs only the second.
    EXPECT_TRUE(log.contains("exit event loop requested by user!!"));
    EXPECT_TRUE(log.contains("exit event loop requested by user 2!!"));
}

// A pass is timed on the steady clock: the loop's whole-second clock crossing a second during a
// quick pass is no slow pass, and a slow pass within one second is still seen.
TEST_P(EventServerTest, SlowPassWarningFollowsTheSteadyClock) {
    struct Case {
        int64_t loop_ms;
        int64_t steady_ms;
        const char* warning;  // null: none
    } cases[] = {
        {1000, 2, nullptr},
        {0, 45, "Total 1 events  checked, takes 45 ms."},
        {1000, 40, nullptr},
    };
    SocketPair p;
    ASSERT_EQ(1, ::write(p.b, "x", 1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steady_ms);
        // While the pass runs, the handler advances the loop clock by loop_ms and the steady clock
        // by steady_ms. Only steady_ms decides the warning: 45 gives one, while 2 and 40 give
        // none, even when the loop clock moves by 1000.
        m_handler.on_event = [&](Call, int) {
            m_clock += c.loop_ms;
            m_steady += c.steady_ms;
        };
        // Registered again as one-shot in each case; the byte from before is never read, so the
        // socket stays readable and each pass fires.
        ASSERT_TRUE(add(p.a, EV_READ));
        test::LogCapture log(log_name(), log4cplus::WARN_LOG_LEVEL);
        process();
        ASSERT_FALSE(m_handler.events.empty());
        // Cleared so the next case's non-empty check sees only its own event.
        m_handler.events.clear();
        if (c.warning == nullptr)
            EXPECT_TRUE(log.lines().empty()) << log.all();
        else
            EXPECT_EQ(1u, log.count(c.warning)) << log.all();
    }
}

TEST_P(EventServerTest, PersistentIdleTimeoutRepeatsUntilRegisteredAgain) {
    SocketPair p;
    ASSERT_TRUE(add(p.a, EV_READ | EV_PERSIST, 5000));
    m_clock += 5000;
    // Past the deadline, a persistent registration times out on every pass and keeps its entry.
    process();
    process();
    EXPECT_EQ((std::vector<Call>{TIMEOUT, TIMEOUT}), m_handler.calls());
    EXPECT_TRUE(registered(p.a));

    // Registering again restarts the idle interval, so a pass at the same clock reading fires
    // nothing.
    ASSERT_TRUE(add(p.a, EV_READ | EV_PERSIST, 5000));
    process();
    EXPECT_EQ(2u, m_handler.events.size()) << "registering again restarts the idle time";
}

TEST_P(EventServerTest, OneShotHandlerThatRegistersAgainKeepsGettingEvents) {
    SocketPair p;
    // Reading the byte empties the socket, and adding again renews the one-shot registration, so
    // each round's two passes give exactly one READ.
    m_handler.on_event = [&](Call, int fd) {
        char c;
        ASSERT_EQ(1, ::read(fd, &c, 1));
        ASSERT_TRUE(add(fd, EV_READ, 9000));
    };
    ASSERT_TRUE(add(p.a, EV_READ, 9000));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(1, ::write(p.b, "x", 1));
        process();
        process();
    }
    EXPECT_EQ((std::vector<Call>{READ, READ, READ}), m_handler.calls());
    EXPECT_TRUE(registered(p.a));
}

TEST_P(EventServerTest, NumberReusedRightAfterAOneShotEventServesTheNewSocket) {
    SocketPair p;
    std::unique_ptr<SocketPair> successor;
    ASSERT_EQ(1, ::write(p.b, "x", 1));
    m_handler.on_event = [&](Call, int fd) {
        // Acts only on the first event; later ones just get recorded.
        if (successor)
            return;
        // The peer is done: the socket is closed and the next accepted one takes its number.
        server().notify_fd_closed(fd);
        ::close(fd);
        p.a = -1;
        successor = std::make_unique<SocketPair>();
        // The new pair's first end gets the lowest free number, which is the one just closed.
        ASSERT_EQ(fd, successor->a);
        ASSERT_TRUE(add(successor->a, EV_READ));
    };
    ASSERT_TRUE(add(p.a, EV_READ));
    process();
    ASSERT_TRUE(successor);
    ASSERT_EQ(1, ::write(successor->b, "y", 1));
    // Up to five passes for the successor's byte; the second READ must carry the successor's
    // descriptor.
    for (int i = 0; i < 5 && m_handler.events.size() < 2; ++i)
        process();
    ASSERT_EQ((std::vector<Call>{READ, READ}), m_handler.calls());
    EXPECT_EQ(successor->a, m_handler.events[1].fd);
}

TEST_P(EventServerTest, HungUpPeerIsReadableOnlyToAReader) {
    struct Case {
        int type;
        std::vector<Call> first_pass;
    };
    for (const Case& c : {Case{EV_READ, {READ}}, Case{0, {}}}) {
        SocketPair p;
        Recorder r;
        ::close(p.b);
        p.b = -1;
        // A reader gets READ on the first pass and, being one-shot, nothing on the second. A
        // registration with no bits gets nothing from either pass.
        ASSERT_TRUE(add(p.a, c.type, 5000, &r));
        process();
        process();
        EXPECT_EQ(c.first_pass, r.calls()) << c.type;
        if (c.type == 0) {
            // Nothing to report but the idle time-out, once.
            m_clock += 5000;
            process();
            process();
            EXPECT_EQ(std::vector<Call>{TIMEOUT}, r.calls());
            EXPECT_FALSE(registered(p.a));
        }
        server().notify_fd_closed(p.a);
    }
}

// Tasks posted from other threads wake the loop and run on its thread, each thread's in the
// order it posted them; a task posted by a task waits for the next pass.
TEST_P(EventServerTest, PostedTasksRunOnTheLoopThreadInOrder) {
    constexpr int kThreads = 3;
    constexpr int kEach = 2000;
    std::vector<int> next(kThreads, 0);
    int total = 0;
    bool ordered = true;
    // process() runs on this thread, so this is the loop thread that every task must see.
    const auto loop_thread = std::this_thread::get_id();
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                server().post([&, t, i] {
                    // next, total and ordered are changed only by tasks, which all run on the loop
                    // thread.
                    ordered = ordered && next[t] == i && std::this_thread::get_id() == loop_thread;
                    next[t] = i + 1;
                    ++total;
                });
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Passes until all 6000 tasks have run or 20 seconds have gone by; posting may still be going
    // on during these passes.
    while (total < kThreads * kEach && std::chrono::steady_clock::now() < deadline)
        process();
    for (auto& t : posters)
        t.join();
    EXPECT_EQ(kThreads * kEach, total);
    EXPECT_TRUE(ordered);

    bool inner = false;
    // The inner task is posted while the outer one runs, so it waits for the following process
    // call.
    server().post([&] { server().post([&] { inner = true; }); });
    process();
    EXPECT_FALSE(inner);
    process();
    EXPECT_TRUE(inner);
    EXPECT_EQ(0, count()) << "the loop's own descriptor is no registration";
}

// Millisecond timers run once each, in the order of their time, on the real steady clock; a
// cancelled one never runs, and one set by a timer's task runs too.
TEST_P(EventServerTest, MillisecondTimersRunInTheOrderOfTheirTime) {
    std::vector<int> ran;
    server().run_after(30, [&] {
        ran.push_back(30);
        // Set when the 30 ms task runs, so it comes due about 5 ms later and runs last.
        server().run_after(5, [&] { ran.push_back(35); });
    });
    server().run_after(10, [&] { ran.push_back(10); });
    const uint64_t cancelled = server().run_after(20, [&] { ran.push_back(20); });
    // A zero delay still waits for a pass, then runs before the others.
    server().run_after(0, [&] { ran.push_back(0); });
    server().cancel_timer(cancelled);
    // Cancelling the same id twice is allowed, and the 20 ms task never runs.
    server().cancel_timer(cancelled);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ran.size() < 4 && std::chrono::steady_clock::now() < deadline)
        process();
    // One more pass after four tasks have run, so a late run of the cancelled task would show up
    // in ran.
    process();
    EXPECT_EQ((std::vector<int>{0, 10, 30, 35}), ran);
}

class SelectLoopTest : public ServerFixture<::testing::Test> {
protected:
    // Built with only the loop clock; this fixture never passes a steady clock.
    EventLoop m_server{EventLoop::Mechanism::Select, clock()};
    IOEventServer& server() override { return m_server; }
};

// The table holds 64 descriptors in all, the loop's own wake descriptor among them.
TEST_F(SelectLoopTest, SixtyFourthSocketIsRefused) {
    std::vector<std::unique_ptr<SocketPair>> pairs;
    // 33 pairs give 66 descriptors. The first 63 ends fill the table, together with the wake
    // descriptor.
    for (int i = 0; i < 33; ++i)
        pairs.push_back(std::make_unique<SocketPair>());
    for (int i = 0; i < 63; ++i) {
        // Even i takes the a end and odd i the b end of pair i/2, so i = 62 ends at pairs[31]->a.
        int fd = i % 2 ? pairs[i / 2]->b : pairs[i / 2]->a;
        ASSERT_TRUE(add(fd, EV_READ)) << i;
    }
    test::LogCapture log("SelectPoller");
    EXPECT_FALSE(add(pairs[32]->a, EV_READ));
    EXPECT_TRUE(log.contains("select event capacity is 64, but current max select index is 64"));
    EXPECT_EQ(63, m_server.registered_count());
    // A freed slot is usable again.
    EXPECT_TRUE(m_server.notify_fd_closed(pairs[5]->a));
    EXPECT_TRUE(add(pairs[32]->a, EV_READ));
}

TEST_F(SelectLoopTest, RemovalMovesTheLastEntryIntoTheFreedSlot) {
    SocketPair p, q;
    ASSERT_TRUE(add(p.a, EV_READ));
    ASSERT_TRUE(add(p.b, EV_READ));
    ASSERT_TRUE(add(q.a, EV_READ));
    // p.a held the first slot; removing it moves q.a, the last entry, into that slot, with p.b
    // still behind it.
    ASSERT_TRUE(m_server.notify_fd_closed(p.a));
    EXPECT_EQ(2, m_server.registered_count());

    // The last entry, moved into the freed first slot, is still dispatched to its handler, and
    // the one behind it still is too.
    ASSERT_EQ(1, ::write(q.b, "x", 1));
    ASSERT_EQ(1, ::write(p.a, "x", 1));
    m_server.process_events();
    ASSERT_EQ(2u, m_handler.events.size());
    EXPECT_EQ(q.a, m_handler.events[0].fd);
    EXPECT_EQ(p.b, m_handler.events[1].fd);
}

TEST_F(SelectLoopTest, DescriptorsThatCannotGoIntoAnFdSetAreRefused) {
    rlimit lim{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &lim));
    // Raises the soft limit above FD_SETSIZE when needed, so F_DUPFD can return a number no fd_set
    // holds. If setrlimit fails, the test skips below.
    if (lim.rlim_cur <= FD_SETSIZE) {
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, FD_SETSIZE + 16);
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    SocketPair p;
    // F_DUPFD returns the lowest free number at or above FD_SETSIZE, or -1 if none is allowed.
    int high = ::fcntl(p.a, F_DUPFD, FD_SETSIZE);
    if (high < 0)
        GTEST_SKIP() << "open-file limit too low for a descriptor >= FD_SETSIZE";
    test::LogCapture log("SelectPoller");
    EXPECT_FALSE(add(high, EV_READ));
    // A negative descriptor is refused as well, and neither refusal leaves an entry.
    EXPECT_FALSE(add(-1, EV_READ));
    EXPECT_EQ(0, m_server.registered_count());
    EXPECT_TRUE(log.contains("is beyond the select set size"));
    ::close(high);
}

TEST_F(SelectLoopTest, SelectFailureEndsTheLoop) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_TRUE(add(fd, EV_READ | EV_PERSIST));
    // Closed behind the server's back: select fails with EBADF.
    ::close(fd);
    test::LogCapture poller_log("SelectPoller");
    test::LogCapture log("EventLoop");
    // Nothing calls exit_loop here; the failing select alone must end run.
    auto done = std::async(std::launch::async, [this] { m_server.run(); });
    ASSERT_EQ(std::future_status::ready, done.wait_for(std::chrono::seconds(20)));
    EXPECT_TRUE(poller_log.contains("select() returns -1, errno=" + std::to_string(EBADF)));
    EXPECT_TRUE(log.contains("exit event loop requested by user 2!!"));
    EXPECT_FALSE(log.contains("exit event loop requested by user!!"));
}

class EpollLoopTest : public ServerFixture<::testing::Test> {
protected:
    EventLoop m_server{EventLoop::Mechanism::Epoll, clock()};
    IOEventServer& server() override { return m_server; }
};

TEST_F(EpollLoopTest, ServesSocketsBeyondTheSelectTable) {
    rlimit lim{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &lim));
    if (lim.rlim_cur < FD_SETSIZE + 64) {
        lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, FD_SETSIZE + 64);
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    std::vector<std::unique_ptr<SocketPair>> pairs;
    // 300 sockets, each with a byte waiting, far beyond the 64 entries of the select table.
    for (int i = 0; i < 300; ++i) {
        pairs.push_back(std::make_unique<SocketPair>());
        ASSERT_TRUE(add(pairs.back()->a, EV_READ)) << i;
        ASSERT_EQ(1, ::write(pairs.back()->b, "x", 1));
    }
    // A number no fd_set can hold.
    SocketPair high(::fcntl(pairs[0]->a, F_DUPFD, FD_SETSIZE), -1);
    if (high.a >= 0) {
        ASSERT_TRUE(add(high.a, EV_READ));
    }
    const size_t expected = pairs.size() + (high.a >= 0 ? 1 : 0);
    EXPECT_EQ(static_cast<int>(expected), m_server.registered_count());

    // Passes until every registration has fired. As one-shot registrations they leave count 0, and
    // the sort exposes any descriptor served twice.
    for (int pass = 0; pass < 20 && m_handler.events.size() < expected; ++pass)
        m_server.process_events();
    std::vector<int> fds;
    for (const auto& e : m_handler.events) {
        EXPECT_EQ(READ, e.call);
        fds.push_back(e.fd);
    }
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(expected, fds.size());
    EXPECT_EQ(fds.end(), std::adjacent_find(fds.begin(), fds.end())) << "a socket served twice";
    EXPECT_EQ(0, m_server.registered_count());
}

TEST_F(EpollLoopTest, ReadinessOfAClosedSocketIsNotHandedToItsSuccessor) {
    SocketPair p, q;
    std::unique_ptr<SocketPair> successor;
    int closed = -1;
    ASSERT_EQ(1, ::write(p.b, "x", 1));
    ASSERT_EQ(1, ::write(q.b, "x", 1));
    m_handler.on_event = [&](Call, int fd) {
        if (closed >= 0)
            return;
        // The first socket served closes the other, whose number a new socket takes at once.
        int& other = fd == p.a ? q.a : p.a;
        closed = other;
        m_server.notify_fd_closed(other);
        ::close(other);
        other = -1;
        successor = std::make_unique<SocketPair>();
        // The successor takes the closed number. Nothing is ever written to it, so any event for
        // it would come from the old socket's readiness.
        ASSERT_EQ(closed, successor->a);
        ASSERT_TRUE(add(successor->a, EV_READ | EV_PERSIST));
    };
    ASSERT_TRUE(add(p.a, EV_READ | EV_PERSIST));
    ASSERT_TRUE(add(q.a, EV_READ | EV_PERSIST));
    m_server.process_events();
    m_server.process_events();
    ASSERT_GE(closed, 0);
    for (const auto& e : m_handler.events)
        EXPECT_NE(closed, e.fd) << "the new socket has nothing to read";
}

TEST(EventServerFactoryTest, MechanismPicksTheBackend) {
    struct Case {
        const char* mechanism;
        bool epoll;
    };
    AppClock clock;
    // Only "select" picks select; an empty name, "epoll" and an unknown name all give epoll.
    for (Case c :
         {Case{"", true}, Case{"select", false}, Case{"epoll", true}, Case{"kqueue", true}}) {
        ConfigReader config;
        config.set_string("distserver.event.mechanism", c.mechanism);
        auto server = EventServerFactory(config, clock).create();
        auto* loop = dynamic_cast<EventLoop*>(server.get());
        ASSERT_NE(nullptr, loop);
        EXPECT_STREQ(c.epoll ? "epoll" : "select", loop->mechanism()) << c.mechanism;
    }
}

TEST(DefaultEventCallBackTest, UnexpectedEventsAreWarnedAbout) {
    DefaultEventCallBack cb;
    event_info i;
    // Each default handler returns 0 and logs a warning with the descriptor. Only the time-out
    // line shows the 250 timeout.
    i.timeout = 250;
    test::LogCapture log("DefaultEventCallBack");
    EXPECT_EQ(0, cb.handle_read(9, &i));
    EXPECT_EQ(0, cb.handle_write(9, &i));
    EXPECT_EQ(0, cb.handle_error(9, &i));
    cb.handle_timeout(9, &i);
    std::vector<std::string> texts;
    for (const auto& l : log.lines())
        texts.push_back(l.text);
    EXPECT_EQ((std::vector<std::string>{"!! fd 9 becomes readable.", "!! fd 9 becomes writable.",
                                        "!! fd 9 is in error state.", "!! fd 9 timeout(250)."}),
              texts);
}

}  // namespace
}  // namespace tarn
