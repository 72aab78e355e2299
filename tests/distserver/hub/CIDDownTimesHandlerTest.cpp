// The CID down-times handler: its list of registered files, the daily statistics file, the
// FILESTAT commands it gives a statistics sender (against a fake statistics server) and the
// movie id withdrawals it retries (against a fake movie registry).
#include "distserver/hub/CIDDownTimesHandler.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/ConfigReader.h"
#include "common/LocalTime.h"
#include "common/Text.h"
#include "distserver/hub/HubSharedSettings.h"
#include "distserver/hub/HubTestSupport.h"
#include "distserver/hub/MovieUnionClient.h"
#include "distserver/hub/StatCmdSender.h"
#include "statcommand/StatCmdFileStat.h"
#include "support/FakeMovieRegistry.h"
#include "support/FakeStatServer.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

using namespace tarn;
using namespace tarn::test;

namespace {

// Parses the text into a fresh reader, so each helper below can build its settings straight from a
// literal.
ConfigReader config_of(const std::string& text) {
    ConfigReader config;
    config.parse(text);
    return config;
}

// Builds the handler's settings with record_file_stat_policy forced to 1, on top of whatever the
// text sets, and with the given server key. MovieIdWithdrawalWithoutServerKeyIsDropped relies on
// the default empty key to get its withdrawal dropped.
CIDDownTimesSettings settings_of(const std::string& text, const std::string& server_id_key = "") {
    const ConfigReader config = config_of(text);
    HubSharedSettings shared = HubSharedSettings::from_config(config);
    shared.record_file_stat_policy = 1;
    shared.server_id_key = server_id_key;
    return CIDDownTimesSettings::from_config(config, shared);
}

// A statistics sender towards `port`, enabled, with short waits.
StatCmdSender sender_to(uint16_t port) {
    return StatCmdSender(config_of("distserver.stat.server.enable=1\n"
                                   "distserver.stat.server.ip=127.0.0.1\n"
                                   "distserver.stat.server.port=" +
                                   std::to_string(port) + "\n"),
                         StatCmdSender::Timeouts{300, 2000, 50});
}

MovieUnionClient registry_at(uint16_t port) {
    return MovieUnionClient(config_of("distserver.movie.union.server.ip=127.0.0.1\n"
                                      "distserver.movie.union.server.port=" +
                                      std::to_string(port) + "\n"),
                            MovieUnionClient::Timeouts{300, 1000});
}

// One command value in the form handle() takes. make_id builds the CID from a single byte, and the
// unregistered-query log shows its hex as that byte followed by zeros.
CIDDownTimesHandler::CIDDownTimesCmd action_of(uint32_t type, uint8_t cid, uint64_t size) {
    CIDDownTimesHandler::CIDDownTimesCmd action;
    action.type = type;
    action.cid = make_id(cid);
    action.file_size = size;
    return action;
}

}  // namespace

TEST(CIDDownTimesHandler, QueriesOfARegisteredFileGoToTheStatFileAndTheStatServer) {
    HubFixture f;
    FakeStatServer stat_server;
    StatCmdSender sender = sender_to(stat_server.port());
    sender.start();
    const MovieUnionClient registry = registry_at(1);
    const std::string prefix = f.dir.path() + "/cid_downtimes_";
    CIDDownTimesHandler handler(
        settings_of("distserver.cid.downtimes.stat.enabled=1\n"
                    "distserver.cid.downtimes.action.queue.empty.waitms=50\n"
                    "distserver.cid.downtimes.query.interval.seconds=60\n"
                    "distserver.cid.downtimes.stat.file=" +
                    prefix + "\n"),
        f.context(inet_addr("192.168.7.9")), sender, registry);
    // start() runs the handler's own thread, which drains the queue that registrations and queries
    // push onto.
    ASSERT_TRUE(handler.start());

    const ContentId cid = make_id(0xAB, 0x01);
    ASSERT_TRUE(handler.register_cid_downtimes(cid.data(), 5000000));
    // The registration queries the file at once, with nothing uploaded yet.
    ASSERT_TRUE(stat_server.wait_for(1));
    CIDDownTimesHandler::FileCounters counters;
    counters.uploaded_bytes = 3000000;
    counters.max_speed_kb = 900;
    counters.min_speed_kb = 100;
    counters.total_speed_kb = 1500;
    counters.speed_session_num = 3;
    // The counters go out unchanged in the second FILESTAT. The size 5000000 must match the
    // registration, because the list is keyed by size and CID.
    ASSERT_TRUE(handler.query_cid_downtimes(cid.data(), 5000000, counters));
    ASSERT_TRUE(stat_server.wait_for(2));
    // Both threads are stopped and joined before received() is read, so the checks see a settled
    // list.
    handler.request_stop();
    handler.join();
    sender.request_stop();
    sender.join();

    const auto received = stat_server.received();
    // Exactly two commands, both FILESTAT: the registration's query, with nothing uploaded, and
    // the explicit query.
    ASSERT_EQ(received.size(), 2u);
    const auto* first = dynamic_cast<const StatCmdFileStat*>(received[0].command.get());
    const auto* second = dynamic_cast<const StatCmdFileStat*>(received[1].command.get());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->m_uploaded_bytes, 0u);
    EXPECT_EQ(second->m_server_ip, "192.168.7.9");
    EXPECT_EQ(second->m_peerid, kPeerId);
    EXPECT_EQ(second->m_time_span, 60u);
    EXPECT_EQ(second->m_cid, cid);
    EXPECT_EQ(second->m_filesize, 5000000u);
    EXPECT_EQ(second->m_uploaded_bytes, 3000000u);
    EXPECT_EQ(second->m_down_file_num, 0u);
    EXPECT_EQ(second->m_max_speed_kb, 900u);
    EXPECT_EQ(second->m_min_speed_kb, 100u);
    EXPECT_EQ(second->m_total_speed_kb, 1500u);
    EXPECT_EQ(second->m_speed_session_num, 3u);
    EXPECT_EQ(second->m_is_get_downloadtimes, 1u);

    // One line per query in the file of the day: the time of day and the seconds since the
    // previous query vary, the rest does not.
    std::istringstream text(test::read_whole_file(prefix + date_string()));
    // Upper-case hex of all 20 bytes, the same form the StatLineLayout expectation shows.
    const std::string hex = hex_encode(cid.data(), cid.size());
    const std::string tails[] = {"[" + hex + ", 5000000][0, 0]",
                                 "[" + hex + ", 5000000][3000000, 0]"};
    std::string line;
    for (const std::string& tail : tails) {
        ASSERT_TRUE(std::getline(text, line));
        // A line starts with [hhmmss, Ns]. The shortest, "[093005, 0s]", is 12 characters, hence
        // the check for more than 11. The time fills positions 1 to 6, ", " fills 7 and 8, and the
        // seconds run from 9 up to "s]".
        ASSERT_GT(line.size(), 11u) << line;
        EXPECT_EQ(line[0], '[') << line;
        EXPECT_EQ(line.find_first_not_of("0123456789", 1), 7u) << line;
        EXPECT_EQ(line.compare(7, 2, ", "), 0) << line;
        const size_t seconds_end = line.find("s]");
        ASSERT_NE(seconds_end, std::string::npos) << line;
        EXPECT_EQ(line.find_first_not_of("0123456789", 9), seconds_end) << line;
        // Everything after "s]" must match exactly, so the first line carries 0 uploaded and the
        // second 3000000.
        EXPECT_EQ(line.substr(seconds_end + 2), tail);
    }
    // Exactly one line per query, and nothing more.
    EXPECT_FALSE(std::getline(text, line));
}

// Fixed inputs pin the layout: the time text as given, the seconds followed by "s", the CID as 40
// upper-case hex digits, the size, then the uploaded count. UINT64_MAX checks that the count
// prints in full as an unsigned 64-bit number. The expected hex also shows make_id(0x0F, 0xA0) as
// 0F followed by 19 bytes of A0.
TEST(CIDDownTimesHandler, StatLineLayout) {
    EXPECT_EQ(CIDDownTimesHandler::format_stat_line("093005", 300, make_id(0x0F, 0xA0), 123456789,
                                                    18446744073709551615ull),
              "[093005, 300s][0FA0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0A0, 123456789]"
              "[18446744073709551615, 0]\n");
}

TEST(CIDDownTimesHandler, TheListIsKeyedBySizeAndCid) {
    HubFixture f;
    StatCmdSender sender = sender_to(1);  // never started: its queue shows what was handed over
    const MovieUnionClient registry = registry_at(1);
    // The handler is not started, so each registration's first query stays in its queue and
    // queue_size() counts them.
    CIDDownTimesHandler handler(settings_of("distserver.cid.downtimes.stat.enabled=1\n"),
                                f.context(), sender, registry);
    LogCapture log("CIDDownTimesHandler");

    // A query for a file that was never registered only logs.
    handler.handle(action_of(CIDDownTimesHandler::kQuery, 1, 100));
    EXPECT_TRUE(log.contains("CID(01" + std::string(38, '0') +
                             ") not in the cid-list when query CID down-times."));
    // The unknown file handed nothing to the sender's queue.
    EXPECT_EQ(sender.queue_size(), 0);

    // The same CID with another size is another file; the same key again is not.
    handler.handle(action_of(CIDDownTimesHandler::kRegister, 1, 100));
    handler.handle(action_of(CIDDownTimesHandler::kRegister, 1, 200));
    handler.handle(action_of(CIDDownTimesHandler::kRegister, 1, 100));
    // Two entries exist, (CID 1, size 100) and (CID 1, size 200). The third call repeats the first
    // key and only logs, once.
    EXPECT_EQ(handler.registered_count(), 2u);
    EXPECT_EQ(log.count("already in the list, no need to register."), 1u);
    // Each new entry queued its first query.
    EXPECT_EQ(handler.queue_size(), 2);

    // A query for a registered key, handled directly, hands exactly one command to the sender's
    // queue.
    handler.handle(action_of(CIDDownTimesHandler::kQuery, 1, 200));
    EXPECT_EQ(sender.queue_size(), 1);

    handler.handle(action_of(CIDDownTimesHandler::kUnregister, 1, 100));
    // Unregistering removes only the key with size 100; the same CID at size 200 stays.
    EXPECT_FALSE(handler.is_registered(make_id(1).data(), 100));
    EXPECT_TRUE(handler.is_registered(make_id(1).data(), 200));
    // A second unregister of a key already removed only logs.
    handler.handle(action_of(CIDDownTimesHandler::kUnregister, 1, 100));
    EXPECT_TRUE(log.contains("not in the cid-list when try to unregister it."));
    // Type 7 matches no known action, so the handler only logs its number.
    handler.handle(action_of(7, 1, 100));
    EXPECT_TRUE(log.contains("unknown action type: 7"));
}

TEST(CIDDownTimesHandler, ProducersRefuseInvalidArgumentsAndAFullQueue) {
    HubFixture f;
    StatCmdSender sender = sender_to(1);
    const MovieUnionClient registry = registry_at(1);
    // The queue has capacity 1 and no thread is started, so the first push fills it and nothing
    // drains it.
    CIDDownTimesHandler handler(settings_of("distserver.cid.downtimes.action.queue.capacity=1\n"),
                                f.context(), sender, registry);
    LogCapture log("CIDDownTimesHandler");
    // A value-initialised CID, a zero size and a null CID pointer are each refused before anything
    // is queued, each with a log naming its function.
    const ContentId zero{};
    const ContentId cid = make_id(5);
    EXPECT_FALSE(handler.register_cid_downtimes(zero.data(), 100));
    EXPECT_FALSE(handler.unregister_cid_downtimes(cid.data(), 0));
    EXPECT_FALSE(handler.query_cid_downtimes(nullptr, 100, {}));
    EXPECT_TRUE(log.contains("invalid parameters in register_cid_downtimes() function!"));
    EXPECT_TRUE(log.contains("invalid parameters in unregister_cid_downtimes() function!"));
    EXPECT_TRUE(log.contains("invalid parameters in query_cid_downtimes() function!"));

    // The valid registration takes the one slot. The query that follows therefore fails on the
    // full queue, not on its arguments.
    EXPECT_TRUE(handler.register_cid_downtimes(cid.data(), 100));
    EXPECT_FALSE(handler.query_cid_downtimes(cid.data(), 100, {}));
    EXPECT_TRUE(log.contains("push query_cid_downtimes cmd to queue failed."));
}

TEST(CIDDownTimesHandler, RunsByDefaultAndEndsAtOnceWhenBothPartsAreOff) {
    // With no keys, runs() is true. Setting distserver.query.online.peerrc.count.enabled to 0
    // alone makes it false.
    EXPECT_TRUE(settings_of("").runs());
    EXPECT_FALSE(settings_of("distserver.query.online.peerrc.count.enabled=0\n").runs());

    HubFixture f;
    StatCmdSender sender = sender_to(1);
    const MovieUnionClient registry = registry_at(1);
    CIDDownTimesHandler handler(settings_of("distserver.query.online.peerrc.count.enabled=0\n"),
                                f.context(), sender, registry);
    LogCapture log("CIDDownTimesHandler");
    // The thread logs and returns on its own, so join() comes back without request_stop().
    // last_active_time() stays 0 because no command was handled.
    handler.start();
    handler.join();  // returns without a stop request
    EXPECT_TRUE(log.contains("stat-hub processing disabled, so stat-hub handler will not run!"));
    EXPECT_EQ(handler.last_active_time(), 0);
}

TEST(CIDDownTimesHandler, MovieIdWithdrawalIsRetriedUntilTheRegistryAccepts) {
    HubFixture f;
    StatCmdSender sender = sender_to(1);
    FakeMovieRegistry fake;
    // Answer 1 is not an acceptance, so the handler keeps asking. Waiting for two requests proves
    // at least one retry happened.
    fake.set_answer(1, {});
    const MovieUnionClient registry = registry_at(fake.port());
    // A 20 ms empty-queue wait keeps the retries quick. The server key must be non-empty for the
    // withdrawal to be sent at all.
    CIDDownTimesHandler handler(
        settings_of("distserver.cid.downtimes.action.queue.empty.waitms=20\n", "SERVERKEY"),
        f.context(), sender, registry);
    LogCapture log("CIDDownTimesHandler");
    ASSERT_TRUE(handler.start());
    ASSERT_TRUE(handler.cancel_movie(4321));
    ASSERT_TRUE(fake.wait_for(2));
    // From here on the registry accepts; requests counted before this switch may still have drawn
    // answer 1.
    fake.set_answer(0, {});
    const size_t before = fake.requests().size();
    ASSERT_TRUE(eventually([&] { return log.contains("drop_mid_of_movie ret:0"); }));
    // Once accepted it is not asked again.
    const size_t accepted = fake.requests().size();
    // At least one request came after the switch, and the "ret:0" log confirms it was answered
    // with 0.
    EXPECT_GT(accepted, before);
    // The accepted withdrawal leaves the queue, so an empty queue means no retry is pending.
    ASSERT_TRUE(eventually([&] { return handler.queue_size() == 0; }));
    handler.request_stop();
    handler.join();
    // No request came after acceptance, so the count taken then is the final one.
    EXPECT_EQ(fake.requests().size(), accepted);
    // Every request, retries included, carries the same movie id, the server key and a valid
    // signature.
    for (const auto& request : fake.requests()) {
        EXPECT_EQ(request.command, MovieUnionClient::kDropMidOfMovie);
        EXPECT_EQ(request.number(MovieUnionClient::kItemMovieId), 4321u);
        EXPECT_EQ(request.text(MovieUnionClient::kItemServerKey), "SERVERKEY");
        EXPECT_TRUE(request.signature_ok);
    }
    // Handling commands set the last-active time, unlike the disabled run where it stays 0.
    EXPECT_GT(handler.last_active_time(), 0);
}

TEST(CIDDownTimesHandler, MovieIdWithdrawalWithoutServerKeyIsDropped) {
    HubFixture f;
    StatCmdSender sender = sender_to(1);
    FakeMovieRegistry fake;
    const MovieUnionClient registry = registry_at(fake.port());
    CIDDownTimesHandler handler(settings_of(""), f.context(), sender, registry);
    LogCapture log("CIDDownTimesHandler");
    // Handled directly with the default empty server key, the command is dropped with a log. It is
    // not queued for a retry, and the registry receives nothing.
    handler.handle(action_of(CIDDownTimesHandler::kCancelMovie, 0, 0));
    EXPECT_TRUE(log.contains("because  server_id_key is null so can not drop_mid_of_movie!"));
    EXPECT_EQ(handler.queue_size(), 0);
    EXPECT_TRUE(fake.requests().empty());
}
