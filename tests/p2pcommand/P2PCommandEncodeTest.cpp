// Encoding of the commands the server sends, pinned by byte vectors written from the layouts.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "common/ByteBuffer.h"
#include "p2pcommand/BlockRange.h"
#include "p2pcommand/P2PCmdReportRcListEx.h"
#include "p2pcommand/P2PCommandCancelResp.h"
#include "p2pcommand/P2PCommandFactory.h"
#include "p2pcommand/P2PCommandGet.h"
#include "p2pcommand/P2PCommandGetResp.h"
#include "p2pcommand/P2PCommandHandShake.h"
#include "p2pcommand/P2PCommandHandShakeResp.h"
#include "p2pcommand/P2PCommandInterested.h"
#include "p2pcommand/P2PCommandInterestedResp.h"
#include "p2pcommand/P2PCommandNegligible.h"
#include "p2pcommand/P2PCommandPing.h"
#include "p2pcommand/P2PCommandRequest.h"
#include "p2pcommand/P2PCommandRequestResp.h"
#include "p2pcommand/P2PSCmdResponse.h"
#include "support/WireHelpers.h"

using namespace tarn;
using tarn::test::Bytes;
using tarn::test::from_hex;
using tarn::test::LogCapture;

namespace {

const char* const kPeerIdHex =
    "30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46";  // 0123456789ABCDEF

// Passes the buffer capacity in `length` and expects it back as the count written, which must
// equal encoded_length(). The 16 spare 0xCC bytes give the encoder room beyond its claimed size;
// resize then drops them. For example, the version 54 HANDSHAKERESP claims 51, gets a 67-byte
// buffer and comes back as 51 bytes.
Bytes encode(const P2PCommand& cmd) {
    Bytes out(cmd.encoded_length() + 16, 0xCC);
    uint32_t length = static_cast<uint32_t>(out.size());
    EXPECT_TRUE(cmd.encode(out.data(), length)) << cmd.name();
    EXPECT_EQ(length, cmd.encoded_length()) << cmd.name();
    out.resize(length);
    return out;
}

// Always leaves the command in plain mode afterwards, not in whatever mode it had before, so later
// encode() calls on the same object produce the p2p50 frame.
Bytes encode_tmp(P2PCommand& cmd) {
    cmd.set_tmp_protocol(true);
    Bytes out = encode(cmd);
    cmd.set_tmp_protocol(false);
    return out;
}

// Reads a little-endian word. The top byte is widened to uint32_t before shifting by 24 so it
// never lands in the sign bit of a promoted int. For example, 36 00 00 00 gives 54.
uint32_t word_at(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// A tmp protocol frame carries the p2p50 id and version in its 21-byte header, and after it the
// same parameters as the p2p50 frame after its id byte.
void expect_tmp_form(const Bytes& tmp, const Bytes& plain, uint32_t body_length) {
    // The plain frame has 9 bytes before its parameters (4 version, 4 body length, 1 id), the tmp
    // frame has 21, so the tmp frame is always 12 bytes longer.
    ASSERT_EQ(tmp.size(), plain.size() + 12);
    // Read as signed, the first word must fall outside 0..256.
    const int32_t marker = static_cast<int32_t>(word_at(tmp, 0));
    EXPECT_TRUE(marker < 0 || marker > 256) << marker;
    // In the plain frame the id sits right after the 8-byte header.
    EXPECT_EQ(tmp[4], plain[8]);                    // id
    EXPECT_EQ(word_at(tmp, 9), word_at(plain, 0));  // version
    // Compared to the caller's figure rather than to the plain length field, because the two
    // differ: the tmp count leaves out the id byte, and for file data responses it still includes
    // the data.
    EXPECT_EQ(word_at(tmp, 17), body_length);
    EXPECT_EQ(Bytes(tmp.begin() + 21, tmp.end()), Bytes(plain.begin() + 9, plain.end()));
}

}  // namespace

TEST(P2PCommandEncode, HandShakeRespByVersionAndFraming) {
    P2PCommandHandShakeResp resp;
    resp.m_result = P2PCommandHandShakeResp::kAccepted;
    resp.m_peerid = "0123456789ABCDEF";
    resp.m_product_version = 0x000500F1;

    // Version 54 body: id 0x65, result, peer id with a 4-byte length, product version (0x000500F1
    // little-endian as F1000500), two 8-byte fields, and a final byte. The length 0x2B is 43 = 51
    // - 8.
    resp.set_header(54, 0);
    const Bytes v54 = encode(resp);
    EXPECT_EQ(v54, from_hex(std::string("36000000 2B000000 65 00 10000000") + kPeerIdHex +
                            "F1000500 0000400600000000 0000400600000000 01"));
    // 35 fixed bytes plus the 16-byte peer id: an 8-byte header and a 43-byte body.
    EXPECT_EQ(v54.size(), 35u + 16);
    // 47 + 16 - 21 = 42, which is the 43-byte body less the id byte that moved into the tmp
    // header.
    expect_tmp_form(encode_tmp(resp), v54, 47 + 16 - 21);
    EXPECT_EQ(encode_tmp(resp).size(), 47u + 16);

    // At version 51 with result 0x66 the body stops after the product version: 1 + 1 + 4 + 16 + 4
    // = 26 = 0x1A.
    resp.set_header(51, 0);
    resp.m_result = P2PCommandHandShakeResp::kUnavailable;
    EXPECT_EQ(encode(resp),
              from_hex(std::string("33000000 1A000000 65 66 10000000") + kPeerIdHex + "F1000500"));
}

TEST(P2PCommandEncode, BlockRangeWidths) {
    struct Case {
        BlockRange range;
        const char* hex;
    } cases[] = {
        {{10, 1ULL << 32}, "84 0A000000 0000000001000000"},
        {{1ULL << 32, 5}, "48 0000000001000000 05000000"},
        {{1, 2}, "44 01000000 02000000"},
        {{0xFFFFFFFFULL, 1ULL << 40}, "84 FFFFFFFF 0000000000010000"},
        {{1ULL << 32, 1ULL << 32}, "88 0000000001000000 0000000001000000"},
    };
    // The lead byte gives the position width in its low nibble and the length width in its high
    // nibble. Each value takes 4 bytes when it fits in 32 bits and 8 otherwise: {10, 2^32} is
    // 0x84, {2^32, 5} is 0x48. encoded_size() is 1 plus both widths, for example 1 + 4 + 8 = 13.
    for (const Case& c : cases) {
        const Bytes expect = from_hex(c.hex);
        EXPECT_EQ(c.range.encoded_size(), expect.size());
        Bytes out(expect.size());
        ByteBuffer w(out.data(), static_cast<int32_t>(out.size()));
        ASSERT_TRUE(c.range.encode(w));
        EXPECT_EQ(out, expect);
        ByteBuffer r(out.data(), static_cast<int32_t>(out.size()));
        BlockRange back;
        ASSERT_TRUE(back.decode(r));
        EXPECT_EQ(back, c.range);
        // One byte short is refused without moving.
        ByteBuffer small(out.data(), static_cast<int32_t>(out.size()) - 1);
        EXPECT_FALSE(back.decode(small));
        EXPECT_EQ(small.position(), 0);
    }
}

TEST(P2PCommandEncode, InterestedAndInterestedResp) {
    P2PCommandInterested interested;
    interested.set_header(51, 0);
    interested.m_by_what = 1;
    interested.m_min_block_size = 1024;
    interested.m_max_block_count = 2147483646;
    const Bytes plain = encode(interested);
    // Body 0x0A = 10 bytes: id 0x66, by_what, 1024 as 00040000, then the maximum count.
    EXPECT_EQ(plain, from_hex("33000000 0A000000 66 01 00040000 FEFFFF7F"));
    expect_tmp_form(encode_tmp(interested), plain, 9);

    P2PCommandInterestedResp resp;
    resp.set_header(54, 0);
    resp.m_down_ratio = 50;
    // add_range() keeps m_block_num and m_total_bytes in step with the list, as the next two
    // checks show.
    resp.add_range(0, 1048576);
    resp.add_range(10, 1ULL << 32);
    EXPECT_EQ(resp.m_block_num, 2u);
    EXPECT_EQ(resp.m_total_bytes, 1048576 + (1ULL << 32));
    // An 8-byte header, id, ratio and 4-byte count make 14. A 0x44 range takes 1 + 4 + 4 = 9 and a
    // 0x84 range 1 + 4 + 8 = 13. The body length 0x1C is 28 = 36 - 8.
    EXPECT_EQ(resp.encoded_length(), 14u + 9 + 13);
    const Bytes wire = encode(resp);
    EXPECT_EQ(wire, from_hex("36000000 1C000000 67 32 02000000"
                             "44 00000000 00001000"
                             "84 0A000000 0000000001000000"));
    expect_tmp_form(encode_tmp(resp), wire, 36 + 12 - 21);

    // What the server sends, the server also reads back.
    const Bytes header(wire.begin(), wire.begin() + 8);
    // The factory splits the same bytes at the 8-byte header, which checks that the encoder and
    // the decoder agree.
    auto back = P2PCommandFactory::create(header.data(), 8, wire.data() + 8,
                                          static_cast<int32_t>(wire.size() - 8));
    ASSERT_TRUE(back);
    EXPECT_EQ(static_cast<P2PCommandInterestedResp*>(back.get())->ranges(), resp.ranges());
}

TEST(P2PCommandEncode, RequestRespCountsTheDataInItsBodyLength) {
    P2PCommandRequestResp resp;
    resp.set_header(54, 0);
    resp.m_result = 0;
    resp.m_file_handle = 7;
    resp.m_offset = (1ULL << 32) + 5;
    resp.m_count = 1000;
    const Bytes v54 = encode(resp);
    // The body length 0x3F6 = 1014 is the 14 parameter bytes (id, result, 8-byte offset, 4-byte
    // count) plus the 1000 data bytes that follow the frame. The file handle is not written.
    EXPECT_EQ(v54, from_hex("36000000 F6030000 6B 00 0500000001000000 E8030000"));
    expect_tmp_form(encode_tmp(resp), v54, 34 - 21 + 1000);
    SendFilePart part;
    ASSERT_TRUE(resp.get_sendfile_part(part));
    EXPECT_EQ(part.handle, 7);
    EXPECT_EQ(part.offset, (1ULL << 32) + 5);
    EXPECT_EQ(part.count, 1000u);

    resp.set_header(53, 0);
    // At version 53 only the id and result are written, so the length is 2 + 1000 = 0x3EA.
    EXPECT_EQ(encode(resp), from_hex("35000000 EA030000 6B 00"));  // 2 + 1000

    // A refusal carries no data, whatever part is attached.
    resp.m_result = 102;
    // The count is still 1000 here, but result 102 drops it from the body length.
    EXPECT_EQ(encode(resp), from_hex("35000000 02000000 6B 66"));
    P2PCommandRequestResp empty;
    empty.set_header(54, 0);
    // A default-constructed response encodes result 0x66 with a zero offset and count.
    EXPECT_EQ(encode(empty), from_hex("36000000 0E000000 6B 66 0000000000000000 00000000"));
    EXPECT_FALSE(empty.get_sendfile_part(part));
}

// Both envelopes hand the send path the file part that follows them, and only a usable one.
TEST(P2PCommandEncode, FileDataResponsesGiveTheirPartToTheSendPath) {
    struct Case {
        int handle;
        uint64_t count;
        bool expected;
    };
    // Handle 0 with count 1 is usable. A negative handle or a zero count is refused.
    const Case cases[] = {{7, 1000, true}, {0, 1, true}, {-1, 1000, false}, {7, 0, false}};
    P2PCommandGetResp get_resp;
    P2PCommandRequestResp request_resp;
    // request_resp keeps its default result, which encodes as 102, and still yields a part in the
    // true cases, so get_sendfile_part() turns on the handle and count alone.
    for (P2PFileDataResponse* resp : {static_cast<P2PFileDataResponse*>(&get_resp),
                                      static_cast<P2PFileDataResponse*>(&request_resp)}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(resp->name() + " handle " + std::to_string(c.handle) + " count " +
                         std::to_string(c.count));
            resp->m_file_handle = c.handle;
            resp->m_offset = (1ULL << 32) + 5;
            resp->m_count = c.count;
            SendFilePart part;
            ASSERT_EQ(resp->get_sendfile_part(part), c.expected);
            if (c.expected) {
                EXPECT_EQ(part.handle, c.handle);
                EXPECT_EQ(part.offset, (1ULL << 32) + 5);
                EXPECT_EQ(part.count, c.count);
            }
        }
    }
}

TEST(P2PCommandEncode, ParameterlessResponses) {
    // The shared responses always go out at the newest version, even after a peer's older
    // NOTINTERESTED passed through the same instance.
    P2PCommandNegligible* notinterested = P2PCommandNegligible::not_interested();
    // The version 50 set here does not stick: the frame below still carries 54 (0x36).
    notinterested->set_header(50, P2PCommandFactory::kNoSequence);
    const Bytes plain = encode(*notinterested);
    EXPECT_EQ(plain, from_hex("36000000 01000000 68"));
    // The true argument returns the tmp-protocol instance. With no parameters its frame is only
    // the 21-byte header, with a body length of 0.
    const Bytes tmp = encode(*P2PCommandNegligible::not_interested(true));
    expect_tmp_form(tmp, plain, 0);
    EXPECT_EQ(tmp.size(), 21u);
    // The unknown reply has id 0x70 and the same one-byte body.
    EXPECT_EQ(encode(*P2PCommandNegligible::unknown()), from_hex("36000000 01000000 70"));
    EXPECT_TRUE(P2PCommandNegligible::unknown(true)->tmp_protocol());
    EXPECT_FALSE(P2PCommandNegligible::unknown(false)->tmp_protocol());

    P2PCommandCancelResp cancel;
    cancel.set_header(51, 0);
    // Unlike the shared replies, CANCELRESP keeps the version it was given, here 51, and its id is
    // 0x6D.
    EXPECT_EQ(encode(cancel), from_hex("33000000 01000000 6D"));
}

TEST(P2PCommandEncode, GetAndGetResp) {
    P2PCommandGet get;
    get.set_header(40, 0x11223344);
    get.m_full_path = "a.avi";
    get.m_request_file_pos = 4096;
    get.m_request_file_len = 8192;
    get.m_filesize = 1ULL << 32;
    for (uint8_t i = 0; i < 20; ++i)
        get.m_cid[i] = i;
    const Bytes wire = encode(get);
    // The 68 bytes are a 12-byte header (version, sequence, length 0x40 = 64), two 4-byte string
    // lengths, three 8-byte values, and a 4-byte cid length with its 20 cid bytes. The 3 and 5 are
    // "GET" and "a.avi".
    EXPECT_EQ(wire.size(), 3u + 5 + 68);
    EXPECT_EQ(wire, from_hex("28000000 44332211 40000000 03000000 474554 05000000 612E617669"
                             "0010000000000000 0020000000000000 0000000001000000 14000000"
                             "000102030405060708090A0B0C0D0E0F10111213"));
    // A p2p40 header is 12 bytes because it carries the sequence.
    auto back = P2PCommandFactory::create(wire.data(), 12, wire.data() + 12,
                                          static_cast<int32_t>(wire.size() - 12));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->to_string(), get.to_string());

    P2PCommandGetResp resp;
    resp.set_header(41, 77);
    resp.m_result = 0;
    resp.m_file_handle = 5;
    resp.m_count = 4096;
    // Body 0x14 = 20: name length 7, "GETRESP", the result byte and an 8-byte count. The file
    // handle is not on the wire.
    EXPECT_EQ(encode(resp),
              from_hex("29000000 4D000000 14000000 07000000 47455452455350 00 0010000000000000"));
    resp.m_result = 2;
    // A nonzero result writes the count as 0, although m_count is still 4096.
    EXPECT_EQ(encode(resp),
              from_hex("29000000 4D000000 14000000 07000000 47455452455350 02 0000000000000000"));
}

TEST(P2PCommandEncode, PingAndReportRcList) {
    P2PCommandPing ping;
    ping.set_header(49, 0);
    ping.m_peerid = "0123456789ABCDEF";
    ping.m_local_ip = inet_addr("127.0.0.1");
    ping.m_upload_port = 8000;
    ping.m_product_flag = 4;
    ping.m_product_version = 0x000500F1;
    ping.m_strings = {"ab", ""};
    // 31 fixed bytes (version, id 0x0C, the 4-byte peer id length, address, a 4-byte field, 2-byte
    // port, flag, product version and string count) plus the peer id. Then "ab" with its length
    // (6) and the empty string as a bare length (4).
    EXPECT_EQ(ping.encoded_length(), 16u + 31 + 6 + 4);
    // inet_addr() gives the address bytes in network order, so they appear as 7F000001, and port
    // 8000 is 0x1F40 written little-endian.
    EXPECT_EQ(encode(ping), from_hex(std::string("31000000 0C 10000000") + kPeerIdHex +
                                     "7F000001 00FF00FF 401F 04000000 F1000500"
                                     "02000000 02000000 6162 00000000"));

    P2PCmdReportRcListEx report;
    report.set_header(53, 9);
    report.m_peerid = "0123456789ABCDEF";
    report.m_external_ip = 0x0100007F;
    report.m_upload_port = 8000;
    report.m_product_flag = 4;
    uint8_t cid[20], gcid[20];
    for (uint8_t i = 0; i < 20; ++i) {
        cid[i] = i;
        gcid[i] = 0xEE;
    }
    report.add_rc((1ULL << 32) + 1, cid, gcid);
    EXPECT_EQ(report.get_rc_count(), 1u);
    // The single rc entry takes 60 bytes: its length word 0x38 = 56, then cid length and cid (24),
    // the 8-byte size (1<<32)+1, and gcid length and gcid (24).
    EXPECT_EQ(report.encoded_length(), 16u + 35 + 60);
    EXPECT_EQ(encode(report),
              from_hex(std::string("35000000 09000000 67000000 3D 10000000") + kPeerIdHex +
                       "7F000001 401F 04000000 01000000"
                       "38000000 14000000 000102030405060708090A0B0C0D0E0F10111213"
                       "0100000001000000 14000000 EEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEEE"
                       "01000000"));
    LogCapture log;
    EXPECT_FALSE(report.decode_parameters(cid, 20));
    EXPECT_TRUE(log.contains("decode_parameters() not implemented for cmd 'REPORTRCLIST'."));
}

TEST(P2PCommandEncode, HubReplyKeepsItsFirstByte) {
    P2PSCmdResponse reply("REPORTRCLISTRESP", 54);
    EXPECT_EQ(reply.name(), "REPORTRCLISTRESP");
    EXPECT_EQ(reply.cmd_id(), 54);
    const uint8_t body[] = {1, 0, 0};
    // Only the first byte is read, into m_is_succ. An empty body is refused.
    ASSERT_TRUE(reply.decode_parameters(body, 3));
    EXPECT_EQ(reply.m_is_succ, 1);
    EXPECT_FALSE(reply.decode_parameters(body, 0));

    LogCapture log;
    uint8_t out[64];
    uint32_t length = sizeof out;
    EXPECT_FALSE(reply.encode(out, length));
    // A failed encode() reports zero bytes written.
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(reply.encoded_length(), 0u);
    EXPECT_TRUE(log.contains("P2PSCmdResponse::encode() not implemented!"));
    EXPECT_TRUE(log.contains("P2PSCmdResponse::encoded_length() not implemented!"));
}

TEST(P2PCommandEncode, TooSmallBufferIsLeftUntouched) {
    P2PCommandHandShakeResp handshake;
    handshake.set_header(54, 0);
    handshake.m_peerid = "0123456789ABCDEF";
    P2PCommandInterestedResp ranges;
    ranges.set_header(54, 0);
    ranges.add_range(1, 2);
    P2PCommandGet get;
    get.set_header(40, 1);
    P2PCommandCancelResp cancel;
    cancel.set_header(54, 0);
    // For each command a buffer one byte short must fail with `length` unchanged and no byte
    // written. A null buffer fails even when the length is enough.
    for (P2PCommand* cmd : std::initializer_list<P2PCommand*>{&handshake, &ranges, &get, &cancel}) {
        Bytes out(cmd->encoded_length(), 0xCC);
        uint32_t length = cmd->encoded_length() - 1;
        EXPECT_FALSE(cmd->encode(out.data(), length)) << cmd->name();
        EXPECT_EQ(length, cmd->encoded_length() - 1);
        EXPECT_EQ(out, Bytes(out.size(), 0xCC)) << cmd->name();
        length = cmd->encoded_length();
        EXPECT_FALSE(cmd->encode(nullptr, length)) << cmd->name();
    }
}

TEST(P2PCommandEncode, UnsupportedDirectionsFail) {
    LogCapture log;
    P2PCommandHandShake handshake;
    uint8_t out[128];
    uint32_t length = sizeof out;
    EXPECT_EQ(handshake.encoded_length(), 0u);
    EXPECT_FALSE(handshake.encode(out, length));
    P2PCommandRequest request;
    EXPECT_FALSE(request.encode(out, length));
    P2PCommandHandShakeResp resp;
    EXPECT_FALSE(resp.decode_parameters(out, sizeof out));
    P2PCommandGetResp get_resp;
    EXPECT_FALSE(get_resp.decode_parameters(out, sizeof out));
    EXPECT_TRUE(log.contains("?? command 'HANDSHAKE' encoded_length() called."));
    EXPECT_TRUE(log.contains("?? command 'HANDSHAKE' encoded() called."));
    EXPECT_TRUE(log.contains("?? command 'REQUEST' encoded() called."));
    EXPECT_TRUE(log.contains("?? command 'HANDSHAKERESP' decode_parameters() called."));
    EXPECT_TRUE(log.contains("?? command 'GETRESP' decode_parameters() called."));
}
