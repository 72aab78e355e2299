// The receive state machine from byte vectors alone: the three framings, frames split across
// reads and joined in one read, lengths and versions a peer should never send, and the ways a
// connection ends while a frame is half in.
#include "distserver/upload/P2PFrameReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "distserver/upload/P2PSessionError.h"
#include "p2pcommand/P2PCommandGet.h"
#include "support/WireHelpers.h"

namespace tarn {
namespace {

using test::Bytes;
using test::from_hex;

// CANCEL (108), version 54: version, body length 1, id.
const Bytes kP2P50Cancel = from_hex("36000000 01000000 6C");
// KEEPALIVE (105), version 50, with three bytes after the id.
const Bytes kP2P50KeepAlive = from_hex("32000000 04000000 69 090909");
// CANCEL in the tmp framing: marker 0x12345779, id, random word, version 54, random word,
// body length without the id byte.
const Bytes kTmpCancel = from_hex("79573412 6C AAAAAAAA 36000000 BBBBBBBB 00000000");
// GET (90), version 40, sequence 7: name, path "/x", position 16, length 1000, file size
// 300000, CID of twenty 0x11 bytes.
const Bytes kP2P40Get = from_hex(
    "28000000 07000000 3D000000"
    "03000000 474554 02000000 2F78"
    "1000000000000000 E803000000000000 E093040000000000"
    "14000000 1111111111111111111111111111111111111111");

// Bytes a peer sent, handed out the way a non-blocking socket hands them out: at most `chunk`
// bytes a call, then EAGAIN once the bytes so far are used up (or 0 once the peer closed).
class ByteSource {
public:
    void push(const Bytes& b) { m_bytes.insert(m_bytes.end(), b.begin(), b.end()); }
    void close() { m_closed = true; }
    // The next call fails with `error` (once).
    void fail_next(int error) { m_error = error; }
    size_t consumed() const { return m_pos; }

    P2PFrameReader::ReadFunction reader(size_t chunk = SIZE_MAX) {
        return [this, chunk](uint8_t* buf, size_t len) -> ssize_t {
            if (m_error != 0) {
                errno = std::exchange(m_error, 0);
                return -1;
            }
            if (m_pos == m_bytes.size()) {
                if (m_closed)
                    return 0;
                errno = EAGAIN;
                return -1;
            }
            const size_t n = std::min({len, chunk, m_bytes.size() - m_pos});
            std::memcpy(buf, m_bytes.data() + m_pos, n);
            m_pos += n;
            return static_cast<ssize_t>(n);
        };
    }

private:
    Bytes m_bytes;
    size_t m_pos = 0;
    bool m_closed = false;
    int m_error = 0;
};

struct Framing {
    const char* name;
    Bytes frame;
    uint8_t id;
    uint32_t version;
    bool tmp;
};

const Framing kFramings[] = {
    {"p2p40", kP2P40Get, P2PCommandGet::kId, 40, false},
    {"p2p50", kP2P50Cancel, 108, 54, false},
    {"tmp", kTmpCancel, 108, 54, true},
};

TEST(P2PFrameReaderTest, EachFramingBecomesItsCommand) {
    for (const Framing& f : kFramings) {
        SCOPED_TRACE(f.name);
        P2PSessionError error;
        P2PFrameReader reader(5, error);
        ByteSource source;
        source.push(f.frame);
        P2PCommandPtr cmd;
        ASSERT_EQ(1, reader.read_command(source.reader(), cmd));
        ASSERT_TRUE(cmd);
        EXPECT_EQ(f.id, cmd->cmd_id());
        EXPECT_EQ(f.version, cmd->version());
        EXPECT_EQ(f.tmp, reader.is_tmp_protocol());
        EXPECT_EQ(0, reader.read_command(source.reader(), cmd));
        EXPECT_EQ(P2PSessionError::kNone, error.m_code);
    }
    // The GET's fields come from the body of the 12-byte framing, its sequence from the header.
    P2PSessionError error;
    P2PFrameReader reader(5, error);
    ByteSource source;
    source.push(kP2P40Get);
    P2PCommandPtr cmd;
    ASSERT_EQ(1, reader.read_command(source.reader(), cmd));
    const auto& get = static_cast<const P2PCommandGet&>(*cmd);
    EXPECT_EQ(7u, get.sequence());
    EXPECT_EQ(16u, get.m_request_file_pos);
    EXPECT_EQ(1000u, get.m_request_file_len);
    EXPECT_EQ(300000u, get.m_filesize);
}

TEST(P2PFrameReaderTest, FrameSplitAtAnyByteIsKeptUntilItIsWhole) {
    for (const Framing& f : kFramings) {
        for (size_t split = 1; split < f.frame.size(); ++split) {
            SCOPED_TRACE(std::string(f.name) + " split at " + std::to_string(split));
            P2PSessionError error;
            P2PFrameReader reader(5, error);
            ByteSource source;
            source.push(Bytes(f.frame.begin(), f.frame.begin() + split));
            P2PCommandPtr cmd;
            ASSERT_EQ(0, reader.read_command(source.reader(), cmd));
            EXPECT_FALSE(cmd);
            source.push(Bytes(f.frame.begin() + split, f.frame.end()));
            ASSERT_EQ(1, reader.read_command(source.reader(), cmd));
            EXPECT_EQ(f.id, cmd->cmd_id());
        }
        // A socket that hands out one byte a call.
        SCOPED_TRACE(f.name);
        P2PSessionError error;
        P2PFrameReader reader(5, error);
        ByteSource source;
        source.push(f.frame);
        P2PCommandPtr cmd;
        ASSERT_EQ(1, reader.read_command(source.reader(1), cmd));
        EXPECT_EQ(f.id, cmd->cmd_id());
    }
}

TEST(P2PFrameReaderTest, JoinedFramesComeOutOneByOne) {
    struct Case {
        const char* name;
        std::vector<Bytes> frames;
        std::vector<uint8_t> ids;
    };
    const Case cases[] = {
        {"plain", {kP2P40Get, kP2P50Cancel, kP2P50KeepAlive}, {90, 108, 105}},
        // Once a peer used the tmp framing, every later frame is read in it.
        {"tmp", {kTmpCancel, kTmpCancel, kTmpCancel}, {108, 108, 108}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        P2PSessionError error;
        P2PFrameReader reader(5, error);
        ByteSource source;
        for (const Bytes& frame : c.frames)
            source.push(frame);
        for (uint8_t id : c.ids) {
            P2PCommandPtr cmd;
            ASSERT_EQ(1, reader.read_command(source.reader(), cmd));
            EXPECT_EQ(id, cmd->cmd_id());
        }
        P2PCommandPtr cmd;
        EXPECT_EQ(0, reader.read_command(source.reader(), cmd));
    }
}

TEST(P2PFrameReaderTest, BodyLengthsFromOneTo65536) {
    struct Case {
        const char* name;
        Bytes header;
        size_t body;  // bytes that follow the header; 0: refused before any
    };
    // The bodies are KEEPALIVEs (105), whose id opens a p2p50 body and sits in a tmp header.
    const Case cases[] = {
        {"p2p50 65536", from_hex("36000000 00000100"), 65536},
        {"p2p50 0", from_hex("36000000 00000000"), 0},
        {"p2p50 65537", from_hex("36000000 01000100"), 0},
        {"p2p50 4294967295", from_hex("36000000 FFFFFFFF"), 0},
        {"p2p40 65537", from_hex("28000000 01000000 01000100"), 0},
        {"p2p40 0", from_hex("28000000 01000000 00000000"), 0},
        // The tmp length leaves the id byte out: 65535 means a body of 65536.
        {"tmp 65535", from_hex("79573412 69 AAAAAAAA 36000000 BBBBBBBB FFFF0000"), 65535},
        {"tmp 65536", from_hex("79573412 69 AAAAAAAA 36000000 BBBBBBBB 00000100"), 0},
        // Plus one, the largest length would wrap a 32-bit count around to an empty body.
        {"tmp 4294967295", from_hex("79573412 69 AAAAAAAA 36000000 BBBBBBBB FFFFFFFF"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        P2PSessionError error;
        P2PFrameReader reader(5, error);
        ByteSource source;
        source.push(c.header);
        Bytes body(c.body, 0);
        if (c.body == 65536)
            body[0] = 105;
        source.push(body);
        P2PCommandPtr cmd;
        const int r = reader.read_command(source.reader(), cmd);
        if (c.body > 0) {
            ASSERT_EQ(1, r);
            EXPECT_EQ(105, cmd->cmd_id());
            EXPECT_EQ(P2PSessionError::kNone, error.m_code);
        } else {
            EXPECT_EQ(-1, r);
            EXPECT_EQ(P2PSessionError::kDecode, error.m_code);
            EXPECT_EQ(c.header.size(), source.consumed()) << "read past the header";
        }
    }
}

TEST(P2PFrameReaderTest, FirstWordIsAVersionOrTheTmpMarker) {
    struct Case {
        uint32_t first;
        bool tmp;  // else refused
    };
    const Case cases[] = {{0, false},   {39, false},  {42, false}, {49, false},
                          {100, false}, {256, false}, {257, true}, {0xFFFFFFFF, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        P2PSessionError error;
        P2PFrameReader reader(5, error);
        ByteSource source;
        source.push(test::Wire().u32(c.first).bytes());
        P2PCommandPtr cmd;
        if (c.tmp) {
            EXPECT_EQ(0, reader.read_command(source.reader(), cmd));
            EXPECT_TRUE(reader.is_tmp_protocol());
        } else {
            EXPECT_EQ(-1, reader.read_command(source.reader(), cmd));
            EXPECT_EQ(P2PSessionError::kDecode, error.m_code);
        }
    }
    // The version inside a tmp header is checked like a plain one.
    P2PSessionError error;
    P2PFrameReader reader(5, error);
    ByteSource source;
    source.push(from_hex("79573412 6C AAAAAAAA 2A000000 BBBBBBBB 00000000"));
    P2PCommandPtr cmd;
    EXPECT_EQ(-1, reader.read_command(source.reader(), cmd));
    EXPECT_EQ(P2PSessionError::kDecode, error.m_code);
}

TEST(P2PFrameReaderTest, HowAHalfReadFrameEnds) {
    struct Case {
        const char* name;
        int error_number;  // 0: the peer closes
        int32_t code;
    };
    const Case cases[] = {
        {"peer closed", 0, P2PSessionError::kNone},
        {"connection reset", ECONNRESET, P2PSessionError::kSocket},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        P2PSessionError error;
        P2PFrameReader reader(5, error);
        ByteSource source;
        source.push(Bytes(kP2P50Cancel.begin(), kP2P50Cancel.begin() + 6));
        P2PCommandPtr cmd;
        ASSERT_EQ(0, reader.read_command(source.reader(), cmd));
        if (c.error_number == 0) {
            source.close();
        } else {
            source.fail_next(c.error_number);
        }
        EXPECT_EQ(-1, reader.read_command(source.reader(), cmd));
        EXPECT_EQ(c.code, error.m_code);
        EXPECT_EQ(c.error_number, error.m_socket_errno);
    }
}

TEST(P2PFrameReaderTest, InterruptedReadIsRetriedAndUnknownIdRefused) {
    P2PSessionError error;
    P2PFrameReader reader(5, error);
    ByteSource source;
    source.push(kP2P50Cancel);
    source.fail_next(EINTR);
    P2PCommandPtr cmd;
    ASSERT_EQ(1, reader.read_command(source.reader(), cmd));
    EXPECT_EQ(108, cmd->cmd_id());
    // Well framed, but no command the server takes.
    source.push(from_hex("36000000 01000000 C8"));
    EXPECT_EQ(-1, reader.read_command(source.reader(), cmd));
    EXPECT_EQ(P2PSessionError::kDecode, error.m_code);
}

}  // namespace
}  // namespace tarn
