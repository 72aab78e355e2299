// The per-peer cap and the total limit, driven through simulated time: peers that ask for
// their next packet the moment they may, as a peer on loopback does, against the rate they
// are held to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/DynamicConfiguration.h"
#include "distserver/upload/P2PSpeedLimiter.h"
#include "distserver/upload/RateBucket.h"
#include "distserver/upload/SendFileThreadPool.h"
#include "support/CatalogueTestSupport.h"
#include "support/TempDir.h"
#include "support/UploadTestContext.h"

namespace tarn {
namespace {

constexpr uint64_t kStartMs = 1262347200000;  // the test clock's start, on the steady clock too

// Sent bytes over time, for checking every window of a run.
struct Trace {
    std::vector<std::pair<uint64_t, uint64_t>> sends;  // (ms, bytes)

    uint64_t between(uint64_t from, uint64_t to) const {
        uint64_t sum = 0;
        for (const auto& [t, n] : sends) {
            if (t >= from && t < to) {
                sum += n;
            }
        }
        return sum;
    }
};

// How a held-back request's sleep ends: the sleep period itself, or the event loop's whole
// second (its time-outs are stamped with the application's one-second clock) plus a late pass.
enum class Wake { AfterSleep, NextSecondLate };

uint64_t wake_time(Wake wake, uint64_t now, uint64_t sleep_ms) {
    if (wake == Wake::AfterSleep) {
        return now + sleep_ms;
    }
    return (now / 1000 + 1) * 1000 + 100;
}

class SpeedCapTest : public ::testing::Test {
protected:
    // A directory whose files are capped at `cap_kb` (0: no cap) and the context to serve it.
    void make_context(int cap_kb, int64_t total_kb) {
        const std::string root = m_dir.write(
            "conf/distfiles.conf",
            cap_kb > 0 ? "distfiles.upload.speed.max.kb=" + std::to_string(cap_kb) + "\n" : "");
        m_ctx.settings.total_speed_max_kb = total_kb;
        m_ctx.stat.m_total_bucket = RateBucket();  // each case starts the server afresh
        m_path = m_dir.write("films/a.rmvb", "x");
        m_dyna = std::make_unique<DynamicConfiguration>(root);
        m_dyna->add(m_path, true);
        m_file = test::make_record(m_path, 1u << 30, 1, 2, test::make_settings(m_ctx.clock));
        m_context = std::make_unique<UploadContext>(
            UploadContext{m_ctx.settings, m_ctx.clock, m_ctx.catalogue, m_ctx.policy, m_ctx.pool,
                          *m_dyna, m_ctx.stat, m_ctx.peers, m_ctx.speed_level, m_ctx.peer_ids});
        set_time(kStartMs);
    }

    std::unique_ptr<P2PSpeedLimiter> new_peer() {
        auto peer = std::make_unique<P2PSpeedLimiter>(*m_context, 0x0100007F);
        peer->read_max_speed_allowed(*m_file);
        return peer;
    }

    void set_time(uint64_t ms) { m_ctx.clock.set_steady_us(ms * 1000); }

    // `peers` peers each fetching `packet` bytes per request for `seconds`; each request is
    // sent the moment it is allowed and takes `transfer_ms` to go out. Returns what was sent,
    // and in `before_hold` what went out before the first request was held back.
    Trace run(size_t peers, uint64_t packet, uint64_t seconds, Wake wake, uint64_t transfer_ms,
              uint64_t& before_hold) {
        std::vector<std::unique_ptr<P2PSpeedLimiter>> limiters;
        std::vector<uint64_t> next(peers, kStartMs);
        for (size_t i = 0; i < peers; ++i) {
            limiters.push_back(new_peer());
        }
        Trace trace;
        before_hold = 0;
        bool held = false;
        const uint64_t end = kStartMs + seconds * 1000;
        for (;;) {
            const size_t i = size_t(std::min_element(next.begin(), next.end()) - next.begin());
            const uint64_t now = next[i];
            if (now >= end) {
                break;
            }
            set_time(now);
            P2PSpeedLimiter& peer = *limiters[i];
            const bool go = peer.is_over_limit() ? peer.wake_after_sleep(m_file.get())
                                                 : !peer.postpone_over_speed(m_file.get());
            if (!go) {
                held = true;
                next[i] = wake_time(wake, now, m_ctx.settings.speed_overmax_sleep_ms);
                continue;
            }
            const uint64_t done = now + transfer_ms;
            set_time(done);
            peer.on_data_sent(packet, done / 1000 * 1000);
            trace.sends.emplace_back(done, packet);
            if (!held) {
                before_hold += packet;
            }
            next[i] = done;
        }
        return trace;
    }

    // Every 10-second window that starts after the first second, in steps of 250 ms.
    static void expect_windows_within(const Trace& trace, uint64_t seconds, double rate_bytes) {
        const double want = rate_bytes * 10;
        for (uint64_t from = kStartMs + 1000; from + 10000 <= kStartMs + seconds * 1000;
             from += 250) {
            const double got = double(trace.between(from, from + 10000));
            ASSERT_GE(got, want * 0.95) << "window at +" << from - kStartMs << " ms";
            ASSERT_LE(got, want * 1.05) << "window at +" << from - kStartMs << " ms";
        }
    }

    test::TempDir m_dir;
    test::UploadTestContext m_ctx;
    std::string m_path;
    std::unique_ptr<DynamicConfiguration> m_dyna;
    std::unique_ptr<SeedFileInfo> m_file;
    std::unique_ptr<UploadContext> m_context;
};

TEST_F(SpeedCapTest, PerPeerCapHoldsOverEveryTenSecondsFromTheFirstRequest) {
    struct Case {
        int cap_kb;
        uint64_t packet;
        Wake wake;
        uint64_t transfer_ms;
    };
    const Case cases[] = {
        {256, 65536, Wake::AfterSleep, 0},      {256, 65536, Wake::NextSecondLate, 0},
        {1024, 65536, Wake::AfterSleep, 0},     {1024, 65536, Wake::NextSecondLate, 0},
        {1024, 4096, Wake::NextSecondLate, 1},  {8192, 65536, Wake::AfterSleep, 1},
        {8192, 65536, Wake::NextSecondLate, 0}, {8192, 262144, Wake::NextSecondLate, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cap_kb << " KB/s, packets of " << c.packet
                                        << (c.wake == Wake::AfterSleep ? ", sleep" : ", tick"));
        make_context(c.cap_kb, 0);
        uint64_t before_hold = 0;
        const Trace trace = run(1, c.packet, 40, c.wake, c.transfer_ms, before_hold);
        const double rate = c.cap_kb * 1024.0;
        EXPECT_LE(double(before_hold), rate);
        expect_windows_within(trace, 40, rate);
        // The first second carries no burst either.
        EXPECT_LE(double(trace.between(kStartMs, kStartMs + 1000)), rate + double(c.packet));
    }
}

TEST_F(SpeedCapTest, TotalLimitHoldsForAllPeersTogether) {
    for (const Wake wake : {Wake::AfterSleep, Wake::NextSecondLate}) {
        SCOPED_TRACE(wake == Wake::AfterSleep ? "sleep" : "tick");
        make_context(0, 4096);
        uint64_t before_hold = 0;
        const Trace trace = run(8, 65536, 40, wake, 1, before_hold);
        EXPECT_LE(double(before_hold), 4096 * 1024.0);
        expect_windows_within(trace, 40, 4096 * 1024.0);
    }
}

TEST_F(SpeedCapTest, PeersUnderTheirCapShareNoBudget) {
    // Two capped peers each get their own cap; neither is slowed by the other.
    make_context(512, 0);
    uint64_t before_hold = 0;
    const Trace trace = run(2, 65536, 20, Wake::AfterSleep, 0, before_hold);
    expect_windows_within(trace, 20, 2 * 512 * 1024.0);
}

// Inside one request too: the send-file worker sends what each grant allows and the session
// resumes it when the budget allows the next, on the millisecond. Driven here with the real
// worker writing to a socket pair drained at once, so a full socket never slows it, through
// simulated time; a peer asks for one request, or for the next one the moment the last is
// done (pipelined). Every 1 s window after the first holds the cap within 5 %, and the first
// second at most the cap.
TEST_F(SpeedCapTest, PerPeerCapHoldsInsideARequestOfAnySize) {
    constexpr uint64_t kFilm = uint64_t(64) << 20;
    constexpr uint64_t kSeconds = 6;
    const std::string film = m_dir.write("films/big.bin", "");
    ASSERT_EQ(0, ::truncate(film.c_str(), off_t(kFilm)));
    const int file = ::open(film.c_str(), O_RDONLY);
    ASSERT_GE(file, 0);
    int fds[2];
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    int big = 1 << 20;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    const auto drain = [&] {
        static char buf[1 << 16];
        while (::read(fds[1], buf, sizeof buf) > 0) {
        }
    };
    for (const int cap_kb : {256, 1024, 8192}) {
        for (const uint64_t size : {uint64_t(4096), uint64_t(262144), uint64_t(8) << 20, kFilm}) {
            for (const bool pipelined : {false, true}) {
                SCOPED_TRACE(testing::Message() << cap_kb << " KB/s, requests of " << size
                                                << (pipelined ? ", pipelined" : ", one"));
                make_context(cap_kb, 0);
                std::unique_ptr<P2PSpeedLimiter> peer = new_peer();
                const double rate = cap_kb * 1024.0;
                Trace trace;
                uint64_t now = kStartMs;
                uint64_t last = now;
                uint64_t request_pos = 0;
                bool done = false;
                std::unique_ptr<SendFileRequestEx> request;
                while (!done && now < kStartMs + kSeconds * 1000) {
                    set_time(now);
                    if (!request) {
                        if (peer->is_over_limit() ? !peer->wake_after_sleep(m_file.get())
                                                  : peer->postpone_over_speed(m_file.get())) {
                            now += std::max<uint64_t>(peer->budget_wait_ms(),
                                                      m_ctx.settings.speed_overmax_sleep_ms);
                            continue;
                        }
                        request = std::make_unique<SendFileRequestEx>();
                        request->m_socket = fds[0];
                        request->m_file_handle = file;
                        request->m_file_size = kFilm;
                        request->m_cmd_id = 106;
                        request->m_version = 54;
                        request->m_offset = request_pos % kFilm;
                        request->m_length = static_cast<uint32_t>(size);
                        request->m_enqueue_time = now / 1000;
                        request->m_connection = m_ctx.pool.socket_owners().claim(fds[0]);
                        request_pos += size;
                    }
                    const uint64_t allowance = peer->grant();
                    if (allowance == 0) {
                        now += peer->pace_wait_ms();
                        continue;
                    }
                    request->m_allowance = allowance;
                    const SendFileResult res = m_ctx.pool.do_sendfile(*request);
                    ASSERT_LE(0, res.m_result) << res.m_error;
                    drain();
                    peer->on_data_sent(res.m_data_sent, now / 1000 * 1000);
                    peer->end_grant();
                    if (res.m_data_sent > 0) {
                        trace.sends.emplace_back(now, res.m_data_sent);
                        last = now;
                    }
                    if (res.m_result == SendFileResult::kPaced) {
                        now += peer->pace_wait_ms();
                    } else if (res.m_result == 1) {
                        m_ctx.pool.socket_owners().release(fds[0], request->m_connection);
                        request.reset();
                        done = !pipelined;
                    }
                }
                if (request) {
                    m_ctx.pool.socket_owners().release(fds[0], request->m_connection);
                }
                ASSERT_FALSE(trace.sends.empty());
                const uint64_t first = trace.sends.front().first;
                EXPECT_LE(double(trace.between(first, first + 1000)), rate);
                for (uint64_t from = first + 1000; from + 1000 <= last; from += 50) {
                    const double got = double(trace.between(from, from + 1000));
                    ASSERT_GE(got, rate * 0.95) << "window at +" << from - first << " ms";
                    ASSERT_LE(got, rate * 1.05) << "window at +" << from - first << " ms";
                }
                // What was asked and has had time to go, went.
                const uint64_t expected =
                    pipelined ? uint64_t(rate * 5) : std::min<uint64_t>(size, uint64_t(rate * 5));
                EXPECT_GE(trace.between(first, kStartMs + kSeconds * 1000), expected);
            }
        }
    }
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(file);
}

TEST(RateBucketTest, RepaysDebtAtTheRateAndKeepsAtMostOneSecond) {
    constexpr uint64_t kSec = 1000000;
    RateBucket b;
    b.set_rate(1000);
    EXPECT_TRUE(b.may_send(10 * kSec));  // starts empty, not negative
    b.take(2500, 10 * kSec);
    EXPECT_FALSE(b.may_send(10 * kSec));
    EXPECT_EQ(2500000u, b.wait_us(10 * kSec));
    EXPECT_EQ(-1, b.budget(12 * kSec + 499999));
    EXPECT_TRUE(b.may_send(12 * kSec + 500000));
    // A long idle period gives one second's worth, no more.
    EXPECT_EQ(1000, b.budget(60 * kSec));
    // Fractions of a byte per microsecond add up rather than being lost.
    b.set_rate(3);
    b.take(3, 60 * kSec);
    for (uint64_t t = 60 * kSec + 1000; t <= 61 * kSec; t += 1000) {
        b.budget(t);
    }
    EXPECT_EQ(3, b.budget(61 * kSec));
    // An earlier reading gives nothing, and the time from it is not counted twice.
    b.take(5, 61 * kSec);
    EXPECT_EQ(-2, b.budget(50 * kSec));
    EXPECT_EQ(1, b.budget(62 * kSec));
    // Without a rate nothing is held back or owed.
    RateBucket none;
    none.take(1 << 20, 0);
    EXPECT_TRUE(none.may_send(0));
}

}  // namespace
}  // namespace tarn
