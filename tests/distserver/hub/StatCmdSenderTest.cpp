// The statistics sender against a fake statistics server on 127.0.0.1.
#include "distserver/hub/HubSocket.h"
#include "distserver/hub/StatCmdSender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "common/ConfigReader.h"
#include "statcommand/StatCmdFileStat.h"
#include "statcommand/StatCmdServerTraffic.h"
#include "support/FakeStatServer.h"
#include "support/LogCapture.h"
#include "support/StalledListener.h"

using namespace tarn;
using tarn::test::FakeStatServer;
using tarn::test::LogCapture;
using tarn::test::StalledListener;

namespace {

// Counts its destructions, so a test can see that every command handed over is released.
class CountedFileStat : public StatCmdFileStat {
public:
    // Fixes the timestamp at 1000 and fills the server address, peer id and file size. The
    // optional size lets a test tell its commands apart; the drop test passes sizes 1 to 5.
    explicit CountedFileStat(std::atomic<int>& released, uint64_t size = 1)
        : StatCmdFileStat(1000), m_released(released) {
        m_server_ip = "10.0.0.1";
        m_peerid = "001A2B3C4D5E0000";
        m_filesize = size;
    }
    // Every destruction bumps the shared counter. A test compares the counter with the number of
    // commands it made to see that the sender released each one, whether it was sent, refused,
    // failed or dropped.
    ~CountedFileStat() override { ++m_released; }

private:
    // Held by reference, so the counter has to outlive every command made with it.
    std::atomic<int>& m_released;
};

ConfigReader sender_config(uint16_t port, const std::string& extra = "") {
    ConfigReader config;
    config.parse(
        "distserver.stat.server.enable=1\n"
        "distserver.stat.server.ip=127.0.0.1\n"
        "distserver.stat.server.port=" +
        std::to_string(port) + "\n" + extra);
    return config;
}

// Every sender in these tests gets these small time-outs, so failed connects and stops finish
// within the test's own limits.
const StatCmdSender::Timeouts kShort{200, 2000, 50};

// Waits until `done` holds, polling against a deadline.
template <typename Done>
bool eventually(Done done, std::chrono::seconds limit = std::chrono::seconds(10)) {
    // Polls every 5 ms until `done` returns true. It returns false once the deadline (10 s by
    // default) has passed, so a broken sender fails the assertion instead of hanging the run.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

// Each command handed to a running sender reaches the server intact, each over a separate
// connection, and each is counted as a successful connect.
TEST(StatCmdSender, SendsEveryCommandOnItsOwnConnection) {
    FakeStatServer server;
    StatCmdSender sender(sender_config(server.port()), kShort);
    LogCapture log("StatCmdSender");
    // The connect counters are process-wide and other tests change them, so only the difference
    // from this snapshot is checked.
    const HubConnectCounts before = HubSocket::connect_counts();
    ASSERT_TRUE(sender.start());

    auto traffic = std::make_unique<StatCmdServerTraffic>(1234);
    traffic->m_server_ip = "192.168.10.20";
    traffic->m_peerid = "001A2B3C4D5E0000";
    traffic->m_cur_user_count = 4;
    traffic->m_uploaded_bytes = 1ull << 40;
    auto filestat = std::make_unique<StatCmdFileStat>(1235);
    filestat->m_server_ip = "192.168.10.20";
    filestat->m_peerid = "001A2B3C4D5E0000";
    filestat->m_cid[0] = 0xAB;
    filestat->m_filesize = 987654321;
    filestat->m_is_get_downloadtimes = 1;
    // The expected wire bytes are encoded here, before the command is moved into the sender and
    // the test loses its handle on it.
    std::vector<uint8_t> expected_traffic(traffic->encoded_length());
    uint32_t length = static_cast<uint32_t>(expected_traffic.size());
    ASSERT_TRUE(traffic->encode(expected_traffic.data(), length));

    EXPECT_TRUE(sender.add_command(std::move(traffic)));
    EXPECT_TRUE(sender.add_command(std::move(filestat)));
    // Blocks until the fake server has decoded two commands; the checks that follow rely on both
    // having arrived.
    ASSERT_TRUE(server.wait_for(2));

    const auto received = server.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].bytes, expected_traffic);
    auto* st = dynamic_cast<const StatCmdServerTraffic*>(received[0].command.get());
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->time(), 1234u);
    EXPECT_EQ(st->m_uploaded_bytes, 1ull << 40);
    auto* fs = dynamic_cast<const StatCmdFileStat*>(received[1].command.get());
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(fs->m_cid[0], 0xAB);
    EXPECT_EQ(fs->m_filesize, 987654321u);
    // Two commands and two connections: the sender opened one connection per command.
    EXPECT_EQ(server.connection_count(), 2u);

    // The "sent" log line can come after the server already holds the bytes, so the test polls for
    // it rather than checking at once.
    ASSERT_TRUE(eventually([&] { return log.count("bytes successfully.") == 2; }));
    EXPECT_TRUE(log.contains("send stat command '[SERVERTRAFFIC, m_server_ip=192.168.10.20"));
    // The stop request has to come before join, because an enabled sender thread does not end by
    // itself.
    sender.request_stop();
    sender.join();
    EXPECT_TRUE(log.contains("Stat command sender thread started now."));
    EXPECT_TRUE(log.contains("Stat command sender thread stopped!"));
    // Exactly two connects succeeded and none failed during this test.
    EXPECT_EQ(before.succeeded + 2, HubSocket::connect_counts().succeeded);
    EXPECT_EQ(before.failed, HubSocket::connect_counts().failed);
}

// An absent key, 0 and 2 all leave the sender disabled. A disabled sender still reports success
// for each command but destroys it at once, queues nothing, and its thread ends without a stop
// request; if it did not, join would hang.
TEST(StatCmdSender, DisabledSenderAcceptsAndReleasesCommandsAndEndsAtOnce) {
    for (const char* enable :
         {"", "distserver.stat.server.enable=0\n", "distserver.stat.server.enable=2\n"}) {
        SCOPED_TRACE(enable);
        ConfigReader config;
        config.parse(std::string("distserver.stat.server.ip=127.0.0.1\n") + enable);
        StatCmdSender sender(config, kShort);
        LogCapture log("StatCmdSender");
        std::atomic<int> released{0};
        EXPECT_TRUE(sender.add_command(std::make_unique<CountedFileStat>(released)));
        EXPECT_EQ(released.load(), 1);
        EXPECT_EQ(sender.queue_size(), 0);
        ASSERT_TRUE(sender.start());
        sender.join();  // no stop request: the thread must end by itself
        EXPECT_TRUE(
            log.contains("StatCmdSender processing disabled, so StatCmdSender will not run!"));
    }
}

// With a capacity of 2, the third command is refused and destroyed immediately (released becomes
// 1). A null command is also refused, and the queue keeps only the first two.
TEST(StatCmdSender, FullQueueRefusesAndReleasesTheCommand) {
    StatCmdSender sender(sender_config(1, "distserver.stat.cmd.queue.capacity=2\n"), kShort);
    std::atomic<int> released{0};
    EXPECT_TRUE(sender.add_command(std::make_unique<CountedFileStat>(released)));
    EXPECT_TRUE(sender.add_command(std::make_unique<CountedFileStat>(released)));
    EXPECT_FALSE(sender.add_command(std::make_unique<CountedFileStat>(released)));
    EXPECT_EQ(released.load(), 1);
    EXPECT_FALSE(sender.add_command(nullptr));
    EXPECT_EQ(sender.queue_size(), 2);
}

// A capacity of 0 is logged as invalid; the command is refused but still destroyed. In the second
// block no server address is configured: the thread starts and ends by itself, and a direct send
// fails with its own log line.
TEST(StatCmdSender, MissingQueueOrServerAddressKeepsTheThreadFromRunning) {
    {
        LogCapture log("StatCmdSender");
        StatCmdSender sender(sender_config(1, "distserver.stat.cmd.queue.capacity=0\n"), kShort);
        EXPECT_TRUE(log.contains("stat command queue capacity is invalid: 0"));
        std::atomic<int> released{0};
        EXPECT_FALSE(sender.add_command(std::make_unique<CountedFileStat>(released)));
        EXPECT_EQ(released.load(), 1);
        ASSERT_TRUE(sender.start());
        sender.join();
    }
    {
        ConfigReader config;
        config.parse("distserver.stat.server.enable=1\n");
        StatCmdSender sender(config, kShort);
        LogCapture log("StatCmdSender");
        ASSERT_TRUE(sender.start());
        sender.join();
        EXPECT_TRUE(log.contains("Stat server not specified, so stat cmd sender will not run!"));
        std::atomic<int> released{0};
        EXPECT_FALSE(sender.send_command(CountedFileStat(released)));
        EXPECT_TRUE(
            log.contains("!! stat server ip address is empty, please update configuration."));
    }
}

// The port comes from a fake server that has already been destroyed, so connects to it fail. The
// command is still released after the failure, and the thread keeps running until it is told to
// stop.
TEST(StatCmdSender, UnreachableServerIsLoggedAndTheThreadGoesOn) {
    uint16_t closed_port;
    {
        FakeStatServer gone;
        closed_port = gone.port();
    }
    StatCmdSender sender(sender_config(closed_port), kShort);
    LogCapture log("StatCmdSender");
    const HubConnectCounts before = HubSocket::connect_counts();
    ASSERT_TRUE(sender.start());
    std::atomic<int> released{0};
    ASSERT_TRUE(sender.add_command(std::make_unique<CountedFileStat>(released)));
    ASSERT_TRUE(eventually([&] { return released.load() == 1; }));
    EXPECT_TRUE(log.contains("failed to connect stat server: 127.0.0.1"));
    EXPECT_TRUE(sender.is_running());
    sender.request_stop();
    sender.join();
    // A failed connect raises the failed counter and leaves the succeeded counter as it was.
    EXPECT_GT(HubSocket::connect_counts().failed, before.failed) << "counted for the metrics";
    EXPECT_EQ(before.succeeded, HubSocket::connect_counts().succeeded);
}

// A server that never completes the connection costs each attempt its connect time-out, not
// the minutes the kernel would keep retrying.
TEST(StatCmdSender, ConnectToASilentServerEndsAtItsTimeOut) {
    // The listener never completes a connection, so only the sender's connect time-out can end the
    // attempt.
    StalledListener silent;
    StatCmdSender sender(sender_config(silent.port()), kShort);
    LogCapture log("StatCmdSender");
    std::atomic<int> released{0};
    // Sending on a separate thread lets the 60 s wait fail the test instead of blocking it if the
    // time-out does not work.
    auto sent = std::async(std::launch::async,
                           [&] { return sender.send_command(CountedFileStat(released)); });
    ASSERT_EQ(sent.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(sent.get());
    EXPECT_TRUE(log.contains("failed to connect stat server: 127.0.0.1"));
}

// Five commands are queued before start, and stop is requested at once while the server is silent.
// All five must be destroyed by the time join returns, and the leftovers are logged as dropped.
TEST(StatCmdSender, StopWhileTheServerIsSilentDropsWhatIsLeft) {
    StalledListener silent;
    StatCmdSender sender(sender_config(silent.port()), kShort);
    LogCapture log("StatCmdSender");
    std::atomic<int> released{0};
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(sender.add_command(std::make_unique<CountedFileStat>(released, i + 1)));
    ASSERT_TRUE(sender.start());
    sender.request_stop();
    sender.join();
    EXPECT_EQ(released.load(), 5);
    EXPECT_TRUE(log.contains("stat commands dropped."));
}
