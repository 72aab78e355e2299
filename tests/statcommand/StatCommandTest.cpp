// Statistics commands: the wire bytes are written out by hand from the documented layouts.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "statcommand/StatCmdFileStat.h"
#include "statcommand/StatCmdServerTraffic.h"
#include "statcommand/StatCommandFactory.h"
#include "support/LogCapture.h"

using namespace tarn;
using tarn::test::LogCapture;

namespace {

using Bytes = std::vector<uint8_t>;

// Whitespace is dropped first, so the tables can group bytes in words. The digits are then read in
// pairs, a trailing odd digit is ignored, and a non-hex pair makes std::stoul throw.
Bytes from_hex(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c)))
            digits += c;
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// Raw bytes of the text with no length word in front.
Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Little-endian length word followed by the text.
Bytes lstr(const std::string& s) {
    const uint32_t n = static_cast<uint32_t>(s.size());
    return cat({Bytes{uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)}, text(s)});
}

const std::string kIp = "10.0.0.1";
const std::string kPeerId = "001A2B3C4D5E0000";

// FILESTAT of 124 bytes: header (version 10, magic, time 0x5F5E1000, body 108), type 203, the
// two texts and the fixed fields in table order.
Bytes filestat_header() {
    return from_hex("0A000000 A5D9743B 00105E5F 6C000000");
}
Bytes filestat_tail() {
    return from_hex(
        "01105E5F"                                  // m_stat_time
        "2C010000"                                  // m_time_span 300
        "14000000"                                  // CID length 20
        "000102030405060708090A0B0C0D0E0F10111213"  // m_cid
        "8967452301000000"                          // m_filesize 0x123456789
        "40420F0000000000"                          // m_uploaded_bytes 1000000
        "00000000"                                  // m_down_file_num
        "00020000"                                  // m_max_speed_kb 512
        "03000000"                                  // m_min_speed_kb 3
        "0010000000000000"                          // m_total_speed_kb 4096
        "07000000"                                  // m_speed_session_num
        "0100");                                    // m_is_get_downloadtimes
}
// With the default texts the body is 2 + (4 + 8) + (4 + 16) + 74 = 108 bytes, which is the 0x6C in
// filestat_header. Other texts change that length, so such bodies go through receive, which builds
// a matching header.
Bytes filestat_body(const std::string& ip = kIp, const std::string& peerid = kPeerId) {
    // CB00 is the type id 203 written as a little-endian 16-bit word.
    return cat({from_hex("CB00"), lstr(ip), lstr(peerid), filestat_tail()});
}

// SERVERTRAFFIC of 82 bytes: header (body 66), type 201, the two texts and the fixed fields.
Bytes traffic_header() {
    return from_hex("0A000000 A5D9743B 00105E5F 42000000");
}
Bytes traffic_tail() {
    return from_hex(
        "01105E5F"            // m_stat_time
        "1E000000"            // m_time_span 30
        "05000000"            // m_cur_user_count
        "09000000"            // m_max_user_count
        "02000000"            // first file counter
        "01000000"            // second file counter
        "0200000001000000");  // m_uploaded_bytes 0x100000002
}
// The default body is 2 + 12 + 20 + 32 fixed bytes = 66, the 0x42 in traffic_header; C900 is type
// 201.
Bytes traffic_body(const std::string& ip = kIp, const std::string& peerid = kPeerId) {
    return cat({from_hex("C900"), lstr(ip), lstr(peerid), traffic_tail()});
}

// The values match filestat_tail field by field. The constructor's time is the header time
// 0x5F5E1000, written 00105E5F. m_down_file_num is left unset, and both the expected bytes and the
// decode test take it as 0.
StatCmdFileStat sample_filestat() {
    StatCmdFileStat cmd(0x5F5E1000u);
    cmd.m_server_ip = kIp;
    cmd.m_peerid = kPeerId;
    cmd.m_stat_time = 0x5F5E1001u;
    cmd.m_time_span = 300;
    for (uint8_t i = 0; i < 20; ++i)
        cmd.m_cid[i] = i;
    cmd.m_filesize = 0x123456789ull;
    cmd.m_uploaded_bytes = 1000000;
    cmd.m_max_speed_kb = 512;
    cmd.m_min_speed_kb = 3;
    cmd.m_total_speed_kb = 4096;
    cmd.m_speed_session_num = 7;
    cmd.m_is_get_downloadtimes = 1;
    return cmd;
}

StatCmdServerTraffic sample_traffic() {
    StatCmdServerTraffic cmd(0x5F5E1000u);
    cmd.m_server_ip = kIp;
    cmd.m_peerid = kPeerId;
    cmd.m_stat_time = 0x5F5E1001u;
    cmd.m_time_span = 30;
    cmd.m_cur_user_count = 5;
    cmd.m_max_user_count = 9;
    cmd.m_file_num1 = 2;
    cmd.m_file_num2 = 1;
    cmd.m_uploaded_bytes = 0x100000002ull;
    return cmd;
}

// The length is both the capacity passed in and the count written coming out. A refusal yields an
// empty vector, which the tests use as their failure sign.
Bytes encode(const StatCommand& cmd) {
    Bytes out(32768);
    uint32_t length = static_cast<uint32_t>(out.size());
    if (!cmd.encode(out.data(), length))
        return Bytes();
    out.resize(length);
    return out;
}

// Header for a body of the given length, so that a body can be decoded on its own terms.
Bytes header_for(size_t body_length) {
    // Version, magic and time are those of filestat_header; only the body length word follows the
    // given body.
    Bytes h = from_hex("0A000000 A5D9743B 00105E5F");
    const uint32_t n = static_cast<uint32_t>(body_length);
    h.insert(h.end(), {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)});
    return h;
}

std::unique_ptr<StatCommand> receive(const Bytes& body) {
    const Bytes header = header_for(body.size());
    // The factory gets the header and the body as separate buffers, each with its own length.
    return StatCommandFactory::create(header.data(), static_cast<int32_t>(header.size()),
                                      body.data(), static_cast<int32_t>(body.size()));
}

}  // namespace

TEST(StatCommandEncode, FileStatWritesTheDocumentedLayout) {
    const StatCmdFileStat cmd = sample_filestat();
    // 124 is the 16-byte header plus the 108-byte body.
    EXPECT_EQ(cmd.encoded_length(), 124u);
    EXPECT_EQ(encode(cmd), cat({filestat_header(), filestat_body()}));
}

TEST(StatCommandEncode, ServerTrafficWritesTheDocumentedLayout) {
    const StatCmdServerTraffic cmd = sample_traffic();
    EXPECT_EQ(cmd.encoded_length(), 82u);
    EXPECT_EQ(encode(cmd), cat({traffic_header(), traffic_body()}));
}

TEST(StatCommandEncode, RefusesShortBuffersAndTextsTheReceiverRefuses) {
    const StatCmdFileStat cmd = sample_filestat();
    Bytes out(200, 0xEE);
    // 15 is one byte short of the header and 123 one byte short of the whole command. The check
    // that the buffer still holds 0xEE, after these and the null buffer, shows that a refusal
    // writes nothing.
    uint32_t length = 15;
    EXPECT_FALSE(cmd.encode(out.data(), length));
    length = 123;
    EXPECT_FALSE(cmd.encode(out.data(), length));
    length = 200;
    EXPECT_FALSE(cmd.encode(nullptr, length));
    EXPECT_EQ(out, Bytes(200, 0xEE));

    // The encoder refuses an empty IP and a 24-character one, so the decoder's bounds on text
    // length also hold on the sending side.
    for (const std::string& ip : {std::string(), std::string(24, '1')}) {
        StatCmdServerTraffic traffic = sample_traffic();
        traffic.m_server_ip = ip;
        EXPECT_TRUE(encode(traffic).empty()) << ip.size();
    }
    StatCmdServerTraffic longest = sample_traffic();
    longest.m_server_ip = std::string(23, '1');
    // 58 is the 16-byte header, the 2-byte type, the two 4-byte length words and the 32 fixed
    // bytes; 23 is the longest accepted IP.
    EXPECT_EQ(encode(longest).size(), 58u + 23 + kPeerId.size());
}

TEST(StatCommandDecode, FileStatReadsEveryField) {
    const Bytes header = filestat_header();
    const Bytes body = filestat_body();
    // 16 is the full header length, and the body length passed matches the 0x6C the header
    // announces.
    auto cmd = StatCommandFactory::create(header.data(), 16, body.data(),
                                          static_cast<int32_t>(body.size()));
    ASSERT_TRUE(cmd);
    auto* fs = dynamic_cast<StatCmdFileStat*>(cmd.get());
    ASSERT_NE(fs, nullptr);
    EXPECT_EQ(fs->version(), 10u);
    EXPECT_EQ(fs->time(), 0x5F5E1000u);
    EXPECT_EQ(fs->m_server_ip, kIp);
    EXPECT_EQ(fs->m_peerid, kPeerId);
    EXPECT_EQ(fs->m_stat_time, 0x5F5E1001u);
    EXPECT_EQ(fs->m_time_span, 300u);
    EXPECT_EQ(fs->m_cid, sample_filestat().m_cid);
    EXPECT_EQ(fs->m_filesize, 0x123456789ull);
    EXPECT_EQ(fs->m_uploaded_bytes, 1000000u);
    EXPECT_EQ(fs->m_down_file_num, 0u);
    EXPECT_EQ(fs->m_max_speed_kb, 512u);
    EXPECT_EQ(fs->m_min_speed_kb, 3u);
    EXPECT_EQ(fs->m_total_speed_kb, 4096u);
    EXPECT_EQ(fs->m_speed_session_num, 7u);
    EXPECT_EQ(fs->m_is_get_downloadtimes, 1u);
}

TEST(StatCommandDecode, ServerTrafficReadsEveryField) {
    const Bytes header = traffic_header();
    const Bytes body = traffic_body();
    auto cmd = StatCommandFactory::create(header.data(), 16, body.data(),
                                          static_cast<int32_t>(body.size()));
    ASSERT_TRUE(cmd);
    auto* st = dynamic_cast<StatCmdServerTraffic*>(cmd.get());
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->time(), 0x5F5E1000u);
    EXPECT_EQ(st->m_server_ip, kIp);
    EXPECT_EQ(st->m_peerid, kPeerId);
    EXPECT_EQ(st->m_stat_time, 0x5F5E1001u);
    EXPECT_EQ(st->m_time_span, 30u);
    EXPECT_EQ(st->m_cur_user_count, 5u);
    EXPECT_EQ(st->m_max_user_count, 9u);
    EXPECT_EQ(st->m_file_num1, 2u);
    EXPECT_EQ(st->m_file_num2, 1u);
    EXPECT_EQ(st->m_uploaded_bytes, 0x100000002ull);
}

TEST(StatCommandDecode, TextLengthsOneToTwentyThreeAreAcceptedOthersRefused) {
    struct Case {
        std::string ip;
        std::string peerid;
        const char* refusal;  // null when accepted
    };
    const std::vector<Case> cases = {
        {"1", "P", nullptr},
        {std::string(23, '9'), std::string(23, 'P'), nullptr},
        {"255.255.255.255.a.b.c.d", kPeerId, nullptr},  // 23 characters
        {std::string(24, '9'), kPeerId, "invalid server ip length: 24"},
        {"", kPeerId, "invalid server ip length: 0"},
        {kIp, std::string(24, 'P'), "invalid peerid length: 24"},
        {kIp, "", "invalid peerid length: 0"},
    };
    for (const Case& c : cases) {
        for (bool filestat : {true, false}) {
            SCOPED_TRACE(c.ip + " / " + c.peerid + (filestat ? " FILESTAT" : " SERVERTRAFFIC"));
            // The capture collects messages logged under the "StatCommand" name during this pass,
            // where the refusal reasons with their lengths are expected.
            LogCapture log("StatCommand");
            // receive derives the header from the body, so a text of another length is judged by
            // the text check and is not refused by a header length mismatch.
            auto cmd =
                receive(filestat ? filestat_body(c.ip, c.peerid) : traffic_body(c.ip, c.peerid));
            if (c.refusal == nullptr) {
                ASSERT_TRUE(cmd);
                auto* fs = dynamic_cast<StatCmdFileStat*>(cmd.get());
                auto* st = dynamic_cast<StatCmdServerTraffic*>(cmd.get());
                // Exactly one of the two casts succeeds: the one matching the kind built on this
                // pass.
                EXPECT_EQ(fs ? fs->m_server_ip : st->m_server_ip, c.ip);
                EXPECT_EQ(fs ? fs->m_peerid : st->m_peerid, c.peerid);
            } else {
                EXPECT_FALSE(cmd);
                EXPECT_TRUE(log.contains(c.refusal));
            }
        }
    }
}

TEST(StatCommandDecode, CidLengthOtherThanTwentyIsRefused) {
    // Besides the off-by-one values, 0xFFFFFFFF is expected to be refused like the others, with
    // its decimal value in the log.
    for (uint32_t cid_length : {0u, 19u, 21u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(cid_length);
        Bytes body = filestat_body();
        // The CID length word follows the type id, both texts, stat time and time span.
        const size_t at = 2 + 4 + kIp.size() + 4 + kPeerId.size() + 8;
        // With the default texts the offset is 2 + 4 + 8 + 4 + 16 + 8 = 42, so bytes 42 to 45 hold
        // the CID length, which reads 14 00 00 00 in the unchanged body.
        for (int i = 0; i < 4; ++i)
            body[at + i] = static_cast<uint8_t>(cid_length >> (8 * i));
        LogCapture log("StatCmdFileStat");
        EXPECT_FALSE(receive(body));
        EXPECT_TRUE(log.contains("invalid CID length: " + std::to_string(cid_length)));
    }
}

TEST(StatCommandDecode, EveryTruncatedBodyIsRefused) {
    for (const Bytes& body : {filestat_body(), traffic_body()}) {
        // The whole body is accepted first, so each refusal below comes from the cut alone.
        ASSERT_TRUE(receive(body));
        for (size_t cut = 0; cut < body.size(); ++cut) {
            // Every prefix is tried, from the empty body up to one byte short: 108 prefixes for
            // FILESTAT and 66 for SERVERTRAFFIC.
            const Bytes part(body.begin(), body.begin() + cut);
            EXPECT_FALSE(receive(part)) << "body cut to " << cut << " bytes";
        }
    }
}

TEST(StatCommandDecode, MalformedHeadersAreRefused) {
    const Bytes body = filestat_body();
    const int32_t n = static_cast<int32_t>(body.size());
    struct Case {
        const char* what;
        Bytes header;
        int32_t body_length;
    };
    // The cases are a 14-byte header, a magic differing in its last byte, announced lengths of 109
    // and 107 against a 108-byte body, and an announced length of 32768.
    const std::vector<Case> cases = {
        {"short header", from_hex("0A000000 A5D9743B 00105E5F 6C00"), n},
        {"wrong magic", from_hex("0A000000 A5D9743C 00105E5F 6C000000"), n},
        {"announced body longer than received", from_hex("0A000000 A5D9743B 00105E5F 6D000000"), n},
        {"announced body shorter than received", from_hex("0A000000 A5D9743B 00105E5F 6B000000"),
         n},
        {"body length past the limit", from_hex("0A000000 A5D9743B 00105E5F 00800000"), n},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(StatCommandFactory::create(
            c.header.data(), static_cast<int32_t>(c.header.size()), body.data(), c.body_length));
    }
    Bytes unknown = body;
    // Only the low byte of the type word changes; 202 lies between the two known ids, 201 and 203.
    unknown[0] = 202;
    LogCapture log("StatCommandFactory");
    EXPECT_FALSE(receive(unknown));
    EXPECT_TRUE(log.contains("unknown stat command type id: 202"));
}

TEST(StatCommandDescribe, TextsNameEveryDocumentedField) {
    // describe prints m_stat_time in local time, so TZ is forced to UTC here. It is restored
    // afterwards, or removed again if it was unset.
    const char* old_tz = std::getenv("TZ");
    const std::string saved = old_tz ? old_tz : "";
    setenv("TZ", "UTC0", 1);
    tzset();
    StatCmdFileStat fs = sample_filestat();
    fs.m_stat_time = 86400 + 3661;  // 1970-01-02 01:01:01
    // Sizes print in decimal, so 0x123456789 appears as 4886718345; the stat time prints as
    // YYYYMMDD HH:MM:SS.
    EXPECT_EQ(fs.describe(),
              "[FILESTAT, m_server_ip=10.0.0.1, m_peerid=001A2B3C4D5E0000, "
              "m_stat_time=19700102 01:01:01, m_time_span=300, "
              "m_cid=000102030405060708090A0B0C0D0E0F10111213, m_filesize=4886718345, "
              "m_uploaded_bytes=1000000, m_down_file_num=0, m_max_speed_kb=512, "
              "m_min_speed_kb=3, m_total_speed_kb=4096, m_speed_session_num=7, "
              "m_is_get_downloadtimes=1]");
    StatCmdServerTraffic st = sample_traffic();
    st.m_stat_time = 86400 + 3661;
    // The expected text has no file counters, and 0x100000002 prints as 4294967298.
    EXPECT_EQ(st.describe(),
              "[SERVERTRAFFIC, m_server_ip=10.0.0.1, m_peerid=001A2B3C4D5E0000, "
              "m_stat_time=19700102 01:01:01, m_time_span=30, m_cur_user_count=5, "
              "m_max_user_count=9, m_uploaded_bytes=4294967298]");
    if (old_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}
