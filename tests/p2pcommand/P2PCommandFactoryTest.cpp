// Decoding of received peer commands: every body is written field by field from the layouts.
#include "p2pcommand/P2PCommandFactory.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "p2pcommand/P2PCommandCancel.h"
#include "p2pcommand/P2PCommandGet.h"
#include "p2pcommand/P2PCommandHandShake.h"
#include "p2pcommand/P2PCommandInterested.h"
#include "p2pcommand/P2PCommandInterestedResp.h"
#include "p2pcommand/P2PCommandNegligible.h"
#include "p2pcommand/P2PCommandRequest.h"
#include "p2pcommand/P2PProtocol.h"
#include "support/WireHelpers.h"

using namespace tarn;
using tarn::test::Bytes;
using tarn::test::LogCapture;
using tarn::test::Wire;

namespace {

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// The header holds the version, then the sequence for p2p40 versions only, then the body length:
// 12 bytes for p2p40 and 8 otherwise.
P2PCommandPtr receive(uint32_t version, const Bytes& body, uint32_t sequence = 0) {
    Wire header;
    header.u32(version);
    if (is_p2p40_version(version))
        header.u32(sequence);
    header.u32(static_cast<uint32_t>(body.size()));
    return P2PCommandFactory::create(header.bytes().data(),
                                     static_cast<int32_t>(header.bytes().size()), body.data(),
                                     static_cast<int32_t>(body.size()));
}

// HANDSHAKE body (id byte first) up to and including m_product_ver.
Wire handshake_body(uint32_t gcid_len = 20, uint32_t peerid_len = 16, uint32_t ip_len = 9) {
    Wire w;
    w.u8(100).u32(0x01020304).u8(7).u32(gcid_len).fill(gcid_len, 0xAB).u64(123456789).u8(1);
    w.u32(peerid_len).fill(peerid_len, 'P');
    w.u32(ip_len).text(std::string("10.0.0.17.......").substr(0, ip_len));
    // The product version 2<<16 | 37 is what client_version() reports as 20037.
    w.u32(8000).u32(2 << 16 | 37);
    return w;
}

// A p2p40 body: length-prefixed name and path, the three 8-byte values, then the cid with its
// length. It has no id byte.
Bytes get_body(uint64_t pos, uint64_t len, uint64_t size, uint32_t cid_len = 20) {
    return Wire()
        .u32(3)
        .text("GET")
        .u32(5)
        .text("a.avi")
        .u64(pos)
        .u64(len)
        .u64(size)
        .u32(cid_len)
        .fill(cid_len, 0xC1)
        .bytes();
}

}  // namespace

TEST(P2PCommandFactory, HandshakeDecodesEveryField) {
    // The tail after the product version is down_total, upload_total and a one-byte flag.
    auto cmd = receive(54, handshake_body().u64(5000).u64(6000).u8(1).bytes());
    ASSERT_TRUE(cmd);
    auto* hs = dynamic_cast<P2PCommandHandShake*>(cmd.get());
    ASSERT_NE(hs, nullptr);
    EXPECT_EQ(hs->version(), 54u);
    EXPECT_EQ(hs->m_connect_id, 0x01020304u);
    EXPECT_EQ(hs->m_filesize, 123456789u);
    EXPECT_EQ(hs->m_peerid, std::string(16, 'P'));
    EXPECT_EQ(hs->m_internal_ip, "10.0.0.17");
    EXPECT_EQ(hs->m_port, 8000u);
    EXPECT_EQ(hs->client_version(), 20037u);
    EXPECT_EQ(hs->m_down_total, 5000u);
    EXPECT_EQ(hs->m_upload_total, 6000u);
    EXPECT_EQ(hs->to_string(),
              "[HANDSHAKE, m_connect_id=16909060, m_by_what=7, m_gcid=" + repeat("AB", 20) +
                  ", m_filesize=123456789, m_file_status=1, m_peerid=PPPPPPPPPPPPPPPP, "
                  "m_internal_ip=10.0.0.17, m_port=8000, m_product_ver=20037, "
                  "m_down_total=5000, m_upload_total=6000, ]");
}

TEST(P2PCommandFactory, HandshakeTailDependsOnVersion) {
    // Version 51 knows no tail: whatever follows m_product_ver is ignored.
    auto v51 = receive(51, handshake_body().fill(5, 0xEE).bytes());
    ASSERT_TRUE(v51);
    EXPECT_EQ(static_cast<P2PCommandHandShake*>(v51.get())->m_down_total, 0u);
    EXPECT_EQ(v51->to_string().find("m_down_total"), std::string::npos);

    // From 52 the tail is optional...
    EXPECT_TRUE(receive(52, handshake_body().bytes()));
    // ...but a started tail must be complete rather than read past the body.
    LogCapture log;
    // The tail is 8 + 8 + 1 = 17 bytes. 16 bytes fill both totals but leave no byte for the flag.
    EXPECT_FALSE(receive(52, handshake_body().fill(16, 0xEE).bytes()));
    EXPECT_TRUE(log.contains("buffer underflow: trailing flag")) << log.all();
}

TEST(P2PCommandFactory, HandshakeLengthLimits) {
    // The accepted bounds are a gcid of exactly 20, a peer id of 16 to 24, and an address of 7 to
    // 15 characters.
    struct Case {
        uint32_t gcid, peerid, ip;
        const char* message;  // null: accepted
    } cases[] = {
        {20, 16, 7, nullptr},
        {20, 24, 15, nullptr},
        {19, 16, 7, "invalid gcid length: 19"},
        {21, 16, 7, "invalid gcid length: 21"},
        {20, 15, 7, "invalid peerid length: 15"},
        {20, 25, 7, "invalid peerid length: 25"},
        {20, 16, 6, "invalid ip length: 6"},
        {20, 16, 16, "invalid ip length: 16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.gcid) + "/" + std::to_string(c.peerid) + "/" +
                     std::to_string(c.ip));
        LogCapture log;
        auto cmd = receive(54, handshake_body(c.gcid, c.peerid, c.ip).bytes());
        if (c.message == nullptr) {
            EXPECT_TRUE(cmd);
        } else {
            EXPECT_FALSE(cmd);
            EXPECT_TRUE(log.contains(c.message)) << log.all();
            EXPECT_TRUE(log.contains("!! failed to decode p2p50 command 'HANDSHAKE'."));
        }
    }
}

// Every command cut short at any byte is refused (and, under the sanitizers, never read past
// its body). Only the lengths listed as complete are accepted.
TEST(P2PCommandFactory, BodyCutShortAtEveryFieldIsRefused) {
    struct Case {
        const char* name;
        uint32_t version;
        Bytes body;
        std::set<size_t> complete;
    };
    // A handshake is complete either without its tail or with all of it, so both lengths are
    // listed.
    const Bytes hs = handshake_body().bytes();
    const Bytes hs_tail = handshake_body().u64(1).u64(2).u8(3).bytes();
    // Three ranges of widths 4/4, 4/8 and 1/2.
    const Bytes ranges = Wire()
                             .u8(103)
                             .u8(40)
                             .u32(3)
                             .u8(0x44)
                             .u32(0)
                             .u32(1024)
                             .u8(0x84)
                             .u32(10)
                             .u64(1ULL << 32)
                             .u8(0x21)
                             .u8(9)
                             .u16(300)
                             .bytes();
    // INTERESTED needs 1 + 1 + 4 + 4 = 10 bytes and REQUEST 1 + 1 + 8 + 8 + 4 = 22. Cuts start at
    // 1 because an empty body is refused before any decoding.
    const Case cases[] = {
        {"HANDSHAKE", 54, hs_tail, {hs.size(), hs_tail.size()}},
        {"INTERESTED", 54, Wire().u8(102).u8(1).u32(1024).u32(77).bytes(), {10}},
        {"INTERESTEDRESP", 54, ranges, {ranges.size()}},
        {"REQUEST", 54, Wire().u8(106).u8(1).u64(0).u64(4096).u32(16384).bytes(), {22}},
        {"GET", 40, get_body(0, 10, 1000), {get_body(0, 10, 1000).size()}},
    };
    for (const Case& c : cases) {
        for (size_t n = 1; n <= c.body.size(); ++n) {
            SCOPED_TRACE(std::string(c.name) + " cut to " + std::to_string(n));
            // A copy of exactly n bytes, so that the sanitizer sees any read beyond it.
            const Bytes cut(c.body.begin(), c.body.begin() + static_cast<long>(n));
            auto cmd = receive(c.version, cut);
            if (c.complete.count(n)) {
                ASSERT_TRUE(cmd);
                EXPECT_EQ(cmd->name(), c.name);
            } else {
                EXPECT_FALSE(cmd);
            }
        }
    }
}

TEST(P2PCommandFactory, RefusedIdsAndVersions) {
    // 101, 107, 109 and 112 are the ids the server itself sends (HANDSHAKERESP, REQUESTRESP,
    // CANCELRESP and the unknown reply). 90, 0 and 255 match no command.
    for (uint8_t id : {101, 107, 109, 112, 90, 0, 255}) {
        LogCapture log;
        EXPECT_FALSE(receive(54, Wire().u8(id).fill(40, 0).bytes())) << int(id);
        EXPECT_TRUE(log.contains("!! invalid p2p50 command id: " + std::to_string(id)));
    }
    // The 40 trailing zero bytes make sure the refusal comes from the id, not from a short body.
    for (uint32_t version : {0u, 39u, 42u, 49u, 100u, 300u}) {
        EXPECT_FALSE(receive(version, Wire().u8(105).bytes())) << version;
    }
    const Bytes body = Wire().u8(105).bytes();
    const Bytes header = Wire().u32(54).u32(1).bytes();
    // A null pointer or a zero length for either the header or the body is refused.
    EXPECT_FALSE(P2PCommandFactory::create(nullptr, 8, body.data(), 1));
    EXPECT_FALSE(P2PCommandFactory::create(header.data(), 8, nullptr, 1));
    EXPECT_FALSE(P2PCommandFactory::create(header.data(), 0, body.data(), 1));
    EXPECT_FALSE(P2PCommandFactory::create(header.data(), 8, body.data(), 0));
    // A header too short to hold the version, or a p2p40 header without its sequence.
    EXPECT_FALSE(P2PCommandFactory::create(header.data(), 3, body.data(), 1));
    // A p2p40 header of only 4 bytes lacks the sequence, so a complete GET body is still refused.
    const Bytes p2p40 = Wire().u32(40).bytes();
    const Bytes get = get_body(0, 1, 10);
    EXPECT_FALSE(
        P2PCommandFactory::create(p2p40.data(), 4, get.data(), static_cast<int32_t>(get.size())));
}

TEST(P2PCommandFactory, AcceptedIdsAndSharedInstances) {
    // KEEPALIVE accepts trailing bytes after its id.
    auto keepalive = receive(50, Wire().u8(105).fill(3, 9).bytes());
    ASSERT_TRUE(keepalive);
    EXPECT_EQ(keepalive->name(), "KEEPALIVE");
    P2PCommand* shared = keepalive.get();
    // The factory hands out a shared instance, so releasing the pointer must not destroy it. The
    // next receive returns the same object with its version overwritten.
    keepalive.reset();  // released: must stay usable
    auto again = receive(51, Wire().u8(105).bytes());
    ASSERT_TRUE(again);
    EXPECT_EQ(again.get(), shared);
    EXPECT_EQ(again->version(), 51u);
    EXPECT_EQ(again->to_string(), "KEEPALIVE");

    auto notinterested = receive(54, Wire().u8(104).bytes());
    ASSERT_TRUE(notinterested);
    EXPECT_EQ(notinterested.get(), P2PCommandNegligible::not_interested());

    // CANCEL carries the version its session answers with, so each one is its own object.
    auto cancel1 = receive(51, Wire().u8(108).bytes());
    // Version 60 is accepted for CANCEL, and so are trailing bytes.
    auto cancel2 = receive(60, Wire().u8(108).fill(4, 1).bytes());
    ASSERT_TRUE(cancel1 && cancel2);
    EXPECT_NE(cancel1.get(), cancel2.get());
    EXPECT_EQ(cancel1->version(), 51u);
    EXPECT_EQ(cancel1->name(), "CANCEL");
}

TEST(P2PCommandFactory, P2P40NameLength) {
    struct Case {
        Bytes body;
        const char* message;  // null: accepted
    } cases[] = {
        {Wire().u32(0).text("GET").bytes(), "!! invalid cmd-name length: 0"},
        {Wire().u32(129).fill(129, 'A').bytes(), "!! invalid cmd-name length: 129"},
        {Wire().u32(128).fill(128, 'A').fill(64, 0).bytes(), "!! invalid p2p40 command '"},
        {Wire().u32(20).text("GET").bytes(),
         "!! cmd body remain length is 3, but cmd-name required length is 20"},
        {Wire().u32(4).text("PUT").u8(0).bytes(), "!! invalid p2p40 command 'PUT' received."},
        {Wire().u16(3).bytes(), "!! cmd body remain length is 2"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_FALSE(receive(41, c.body));
        EXPECT_TRUE(log.contains(c.message)) << c.message << "\n" << log.all();
    }
    // 128 is a valid length; the peers count a terminator into the name, so "GET" padded with
    // zeros to 128 bytes is still GET.
    Bytes padded = Wire().u32(128).text("GET").fill(125, 0).bytes();
    const Bytes rest = get_body(0, 1, 10);
    // Offset 7 in get_body skips its 4-byte name length and "GET", so the path and the rest follow
    // the padded name.
    padded.insert(padded.end(), rest.begin() + 7, rest.end());
    auto cmd = receive(40, padded, 77);
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->name(), "GET");
    EXPECT_EQ(static_cast<P2PCommandGet*>(cmd.get())->sequence(), 77u);
}

TEST(P2PCommandFactory, GetDecodesAndChecksItsRange) {
    auto cmd = receive(41, get_body(999, 1, 1000), 0xABCD);
    ASSERT_TRUE(cmd);
    auto* get = static_cast<P2PCommandGet*>(cmd.get());
    EXPECT_EQ(get->version(), 41u);
    EXPECT_EQ(get->sequence(), 0xABCDu);
    EXPECT_EQ(get->m_full_path, "a.avi");
    EXPECT_EQ(get->m_request_file_pos, 999u);
    EXPECT_EQ(get->m_request_file_len, 1u);
    EXPECT_EQ(get->m_filesize, 1000u);
    EXPECT_EQ(get->m_cid[19], 0xC1);
    EXPECT_EQ(get->to_string(), "[GET, m_filesize=1000, m_cid=" + repeat("C1", 20) +
                                    ", m_request_file_pos=999, m_request_file_len=1, ]");

    struct Case {
        uint64_t pos, len, size;
        bool accepted;
    } cases[] = {
        {999, 1, 1000, true},
        {0, 1000, 1000, true},
        {999, 2, 1000, false},
        {1000, 0, 1000, false},
        // A length that would wrap the end past 2^64 back below the size.
        {999, ~0ULL, 1000, false},
        // An unknown size leaves the range to the session.
        {5000, 123456, 0, true},
        {~0ULL, ~0ULL, 0, true},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(static_cast<bool>(receive(40, get_body(c.pos, c.len, c.size))), c.accepted)
            << c.pos << "+" << c.len << " of " << c.size;
        if (!c.accepted) {
            EXPECT_TRUE(
                log.contains("!! invalid param: m_request_file_pos=" + std::to_string(c.pos) +
                             ", m_request_file_len=" + std::to_string(c.len) +
                             ", m_filesize=" + std::to_string(c.size)));
            EXPECT_TRUE(log.contains("!! failed to decode p2p40 command 'GET'."));
        }
    }

    LogCapture log;
    // The cid must be 20 bytes, the same as the handshake gcid.
    EXPECT_FALSE(receive(40, get_body(0, 1, 10, 16)));
    EXPECT_TRUE(log.contains("invalid cid length: 16"));
}

TEST(P2PCommandFactory, InterestedRespRanges) {
    // Any widths are accepted: a 1-byte position with a 2-byte length, and 9- and 10-byte
    // fields whose bytes beyond the eighth are ignored.
    const Bytes body = Wire()
                           .u8(103)
                           .u8(75)
                           .u32(3)
                           .u8(0x21)
                           .u8(9)
                           .u16(300)
                           .u8(0xA9)
                           .u64(7)
                           .u8(0xFF)
                           .u64(1000)
                           .u16(0xFFFF)
                           .u8(0x00)
                           .bytes();
    auto cmd = receive(51, body);
    ASSERT_TRUE(cmd);
    auto* resp = static_cast<P2PCommandInterestedResp*>(cmd.get());
    EXPECT_EQ(resp->m_down_ratio, 75);
    EXPECT_EQ(resp->m_block_num, 3u);
    ASSERT_EQ(resp->ranges().size(), 3u);
    EXPECT_EQ(resp->ranges()[0], (BlockRange{9, 300}));
    EXPECT_EQ(resp->ranges()[1], (BlockRange{7, 1000}));
    EXPECT_EQ(resp->ranges()[2], (BlockRange{0, 0}));
    EXPECT_EQ(resp->m_total_bytes, 1300u);
    EXPECT_EQ(resp->to_string(),
              "[INTERESTEDRESP, m_down_ratio=75, m_block_num=3, m_total_bytes=1300]");

    auto none = receive(51, Wire().u8(103).u8(0).u32(0).bytes());
    ASSERT_TRUE(none);
    EXPECT_EQ(static_cast<P2PCommandInterestedResp*>(none.get())->m_total_bytes, 0u);
    EXPECT_TRUE(static_cast<P2PCommandInterestedResp*>(none.get())->ranges().empty());

    // Above 4096 ranges is only a warning; above 65536 the command is refused even when
    // every range is there (width-0 ranges of one byte each).
    Wire many;
    // Each 0x00 lead byte is a whole range, so 5000 bytes give 5000 complete ranges.
    many.u8(103).u8(0).u32(5000).fill(5000, 0x00);
    LogCapture log;
    EXPECT_TRUE(receive(51, many.bytes()));
    EXPECT_TRUE(log.contains("found 5000 blocks in cmd 'INTERESTEDRESP'!!"));
    Wire too_many;
    too_many.u8(103).u8(0).u32(65537).fill(65537, 0x00);
    EXPECT_FALSE(receive(51, too_many.bytes()));
    EXPECT_TRUE(log.contains("found 65537 blocks in cmd 'INTERESTEDRESP'!!"));
    // A count far beyond the bytes present fails without reserving room for it.
    EXPECT_FALSE(receive(51, Wire().u8(103).u8(0).u32(60000).u8(0x88).bytes()));
}

TEST(P2PCommandFactory, InterestedAndRequestFields) {
    auto interested = receive(53, Wire().u8(102).u8(1).u32(1024).u32(2147483646).bytes());
    ASSERT_TRUE(interested);
    auto* in = static_cast<P2PCommandInterested*>(interested.get());
    EXPECT_EQ(in->m_min_block_size, 1024u);
    EXPECT_EQ(in->m_max_block_count, 2147483646u);
    EXPECT_EQ(in->to_string(),
              "[INTERESTED, m_by_what=1, m_min_block_size=1024, m_max_block_count=2147483646, ]");

    LogCapture log;
    // The bytes after the id are 1 + 4 + 3 = 8, and the decoder checks the whole 9-byte parameter
    // block up front, so it names no field.
    EXPECT_FALSE(receive(53, Wire().u8(102).u8(1).u32(1024).u16(0).u8(0).bytes()));
    EXPECT_TRUE(
        log.contains("buffer underflow: expected length is 9, but buffer remain length is 8"));

    auto request = receive(54, Wire().u8(106).u8(2).u64(1ULL << 33).u64(65536).u32(16384).bytes());
    ASSERT_TRUE(request);
    auto* rq = static_cast<P2PCommandRequest*>(request.get());
    EXPECT_EQ(rq->m_file_pos, 1ULL << 33);
    EXPECT_EQ(rq->m_file_len, 65536u);
    EXPECT_EQ(rq->m_max_packet_size, 16384u);
    EXPECT_EQ(rq->to_string(),
              "[REQUEST, m_by_what=2, m_file_pos=8589934592, m_file_len=65536, "
              "m_max_packet_size=16384, ]");

    // After the id byte each cut leaves a field incomplete. 0 leaves nothing for by_what. 5 leaves
    // 4 of the 8 file_pos bytes. 12 = 1 + 8 + 3 falls inside file_len. 20 = 1 + 8 + 8 + 3 falls
    // inside max_packet_size.
    for (const auto& [cut, field] : std::vector<std::pair<size_t, std::string>>{
             {0, "m_by_what"}, {5, "m_file_pos"}, {12, "m_file_len"}, {20, "m_max_packet_size"}}) {
        Bytes body = Wire().u8(106).u8(2).u64(1).u64(2).u32(3).bytes();
        body.resize(1 + cut);
        LogCapture cut_log;
        EXPECT_FALSE(receive(54, body));
        EXPECT_TRUE(cut_log.contains("buffer underflow: " + field)) << field;
    }
}

// The decoders that read through a cursor share their opening: no buffer, or a length no
// cursor can hold, fails as an underflow of the first field without reading anything.
TEST(P2PCommandFactory, CursorDecodersRefuseAnUnusableBuffer) {
    struct Case {
        std::unique_ptr<P2PCommand> command;
        std::string first_field;
    };
    Case cases[4] = {{std::make_unique<P2PCommandGet>(), "full-path length"},
                     {std::make_unique<P2PCommandHandShake>(), "m_connect_id"},
                     {std::make_unique<P2PCommandRequest>(), "m_by_what"},
                     {std::make_unique<P2PCommandInterestedResp>(), "m_down_ratio"}};
    const uint8_t one_byte = 0;
    for (Case& c : cases) {
        SCOPED_TRACE(c.command->name());
        c.command->set_header(54, 0);
        LogCapture log;
        // A null buffer, and a length of 0x80000000 that a cursor taking an int32_t length cannot
        // hold, must each log exactly one underflow line naming the command's first field and
        // nothing else.
        EXPECT_FALSE(c.command->decode_parameters(nullptr, 22));
        EXPECT_FALSE(c.command->decode_parameters(&one_byte, 0x80000000u));
        EXPECT_EQ(log.all(), "buffer underflow: " + c.first_field +
                                 "\nbuffer underflow: " + c.first_field + "\n");
    }
}
