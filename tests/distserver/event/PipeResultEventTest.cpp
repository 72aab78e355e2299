#include "distserver/event/PipeResultEvent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/LittleEndian.h"
#include "distserver/event/EventLoop.h"
#include "distserver/event/NotifyPipe.h"
#include "support/LogCapture.h"

namespace tarn {
namespace {

std::string word(uint32_t v) {
    return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

// Three shapes of record, as subsystems describe theirs: fixed 8 bytes (type 1, a value);
// length-prefixed (type 5, a length word, at most 64 bytes whole); fixed 8 bytes owning
// something (type 2), registered without a handler unless a test gives it one.
std::string fixed(uint32_t value) {
    return word(1) + word(value);
}
std::string prefixed(const std::string& body) {
    return word(5) + word(body.size()) + body;
}
std::string owning(uint32_t value) {
    return word(2) + word(value);
}

class PipeResultEventTest : public ::testing::Test {
protected:
    int m_fds[2] = {-1, -1};
    PipeResultEvent m_event;
    std::vector<std::string> m_seen;  // kind:value of each record handled
    std::vector<uint32_t> m_discarded;
    std::vector<size_t> m_oversized;

    void SetUp() override {
        ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds));
        ASSERT_EQ(0, ::fcntl(m_fds[0], F_SETFL, O_NONBLOCK));
        PipeRecordKind f;
        f.type = 1;
        f.name = "fixed";
        f.measure = [](const uint8_t*, size_t) { return size_t{8}; };
        f.handle = [this](const uint8_t* r, size_t n) {
            m_seen.push_back("f:" + std::to_string(load_le32(r + 4)) + "/" + std::to_string(n));
        };
        ASSERT_TRUE(m_event.register_kind(f));
        PipeRecordKind p;
        p.type = 5;
        p.name = "prefixed";
        p.measure = [](const uint8_t* d, size_t n) {
            return n < 8 ? 0 : 8 + size_t{load_le32(d + 4)};
        };
        p.max_size = 64;
        p.oversized = [this](size_t n) { m_oversized.push_back(n); };
        p.handle = [this](const uint8_t* r, size_t n) {
            m_seen.push_back("p:" + std::string(reinterpret_cast<const char*>(r) + 8, n - 8));
        };
        ASSERT_TRUE(m_event.register_kind(p));
        ASSERT_TRUE(m_event.register_kind(owning_kind(nullptr)));
    }
    void TearDown() override {
        ::close(m_fds[0]);
        ::close(m_fds[1]);
    }
    PipeRecordKind owning_kind(PipeRecordKind::Apply handle) {
        PipeRecordKind o;
        o.type = 2;
        o.name = "owning record";
        o.measure = [](const uint8_t*, size_t) { return size_t{8}; };
        o.handle = std::move(handle);
        o.discard = [this](const uint8_t* r, size_t) { m_discarded.push_back(load_le32(r + 4)); };
        return o;
    }
    void write_bytes(const std::string& data) {
        ASSERT_EQ(static_cast<ssize_t>(data.size()), ::write(m_fds[1], data.data(), data.size()));
    }
    void read() { m_event.handle_read(m_fds[0], nullptr); }
};

TEST_F(PipeResultEventTest, RecordsAreHandledInOrderOnceComplete) {
    const std::string stream = prefixed("abc") + fixed(7) + fixed(9) + prefixed("");
    // Cuts inside the type word, inside the length word, inside a body, on a boundary, inside
    // a fixed record, and two records and a half at once.
    const std::vector<size_t> cuts = {2, 6, 9, 11, 15, 30, stream.size()};
    const std::vector<size_t> handled = {0, 0, 0, 1, 1, 3, 4};
    size_t from = 0;
    for (size_t i = 0; i < cuts.size(); ++i) {
        write_bytes(stream.substr(from, cuts[i] - from));
        read();
        EXPECT_EQ(handled[i], m_seen.size()) << "after byte " << cuts[i];
        from = cuts[i];
    }
    EXPECT_EQ((std::vector<std::string>{"p:abc", "f:7/8", "f:9/8", "p:"}), m_seen);
    EXPECT_EQ(0u, m_event.pending_bytes());
}

TEST_F(PipeResultEventTest, UnknownWordsAndOversizedRecordsAreSteppedOverInStep) {
    // The oversized body is thrown away as it arrives, whatever it contains.
    const std::string oversized = word(5) + word(92) + std::string(92, '\x01');
    write_bytes(word(9) + word(77) + oversized.substr(0, 40));
    read();
    write_bytes(oversized.substr(40) + fixed(3));
    read();
    EXPECT_EQ(std::vector<std::string>{"f:3/8"}, m_seen);
    EXPECT_EQ(std::vector<size_t>{100}, m_oversized);
    EXPECT_EQ(0u, m_event.pending_bytes());
}

TEST_F(PipeResultEventTest, ARecordWithoutHandlerIsLoggedAndReleased) {
    test::LogCapture log("PipeResultEvent");
    write_bytes(owning(4) + fixed(5));
    read();
    EXPECT_TRUE(log.contains("no handler for owning record, dropped."));
    EXPECT_EQ(std::vector<uint32_t>{4}, m_discarded);
    EXPECT_EQ(std::vector<std::string>{"f:5/8"}, m_seen);
}

TEST_F(PipeResultEventTest, ATypeIsRegisteredOnceAndOnlyWithAMeasure) {
    EXPECT_FALSE(m_event.register_kind(owning_kind(nullptr)));
    PipeRecordKind blind;
    blind.type = 8;
    EXPECT_FALSE(m_event.register_kind(blind));
    // The first registration of type 2 stays: its records are still released, not handled.
    write_bytes(owning(6));
    read();
    EXPECT_EQ(std::vector<uint32_t>{6}, m_discarded);
}

TEST_F(PipeResultEventTest, ABusyPipeYieldsToTheLoopAndLosesNothing) {
    std::string many;
    for (int i = 0; i < 12000; ++i)
        many += fixed(1);  // more than one event reads
    write_bytes(many);
    read();
    const size_t first = m_seen.size();
    EXPECT_GT(first, 0u);
    EXPECT_LT(first, 12000u);
    read();
    EXPECT_EQ(12000u, m_seen.size());
    EXPECT_EQ(0u, m_event.pending_bytes());
}

TEST_F(PipeResultEventTest, EndOfStreamStopsWatchingThePipe) {
    EventLoop server(EventLoop::Mechanism::Select);
    event_info info;
    info.callback = &m_event;
    ASSERT_TRUE(server.add_event(m_fds[0], EV_READ | EV_PERSIST, &info));
    ::close(m_fds[1]);
    m_fds[1] = -1;
    test::LogCapture log("PipeResultEvent");
    server.process_events();
    EXPECT_TRUE(log.contains("read pipe result, but return 0 (EOF)!!"));
    EXPECT_FALSE(server.is_registered(m_fds[0]));
}

// Shutdown: the loop has read some records and ended; what the writers wrote after that is
// released, never handled, and an incomplete record is dropped.
TEST(PipeResultEventDrainTest, RecordsLeftUnreadAreReleasedNotHandled) {
    NotifyPipe pipe;
    ASSERT_TRUE(pipe.create());
    ASSERT_EQ(0, ::fcntl(pipe.read_fd(), F_SETFL, O_NONBLOCK));
    PipeResultEvent event;
    int handled = 0;
    std::vector<uint32_t> released;
    PipeRecordKind o;
    o.type = 2;
    o.name = "owning record";
    o.measure = [](const uint8_t*, size_t) { return size_t{8}; };
    o.handle = [&handled](const uint8_t*, size_t) { ++handled; };
    o.discard = [&released](const uint8_t* r, size_t) { released.push_back(load_le32(r + 4)); };
    ASSERT_TRUE(event.register_kind(o));

    const std::string first = owning(1);
    ASSERT_EQ(8, pipe.write_record(first.data(), first.size()));
    // Polled: the loopback may hand the bytes over a moment later.
    for (int i = 0; i < 1000 && handled == 0; ++i) {
        event.handle_read(pipe.read_fd(), nullptr);
        if (handled == 0)
            ::usleep(1000);
    }
    ASSERT_EQ(1, handled);

    const std::string rest = owning(2) + word(9) + owning(3) + word(2);
    ASSERT_EQ(static_cast<int64_t>(rest.size()), pipe.write_record(rest.data(), rest.size()));
    test::LogCapture log("PipeResultEvent");
    event.drain(pipe);

    EXPECT_EQ(1, handled);
    EXPECT_EQ((std::vector<uint32_t>{2, 3}), released);
    EXPECT_TRUE(log.contains("2 records left unread at shutdown"));
    EXPECT_TRUE(log.contains("an incomplete record of 4 bytes dropped at shutdown"));
    EXPECT_EQ(0u, event.pending_bytes());
}

}  // namespace
}  // namespace tarn
