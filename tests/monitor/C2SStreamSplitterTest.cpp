// Cutting a monitor connection's byte stream into commands, whatever pieces it arrives in.
#include "monitorcommand/C2SStreamSplitter.h"

#include <gtest/gtest.h>

#include <string>

#include "monitorcommand/ScanDir.h"
#include "support/LogCapture.h"
#include "support/WireHelpers.h"

using namespace tarn;
using tarn::test::Bytes;
using tarn::test::from_hex;

namespace {

// Encodes n as four bytes, least significant first, the order in which the splitter reads a body
// length: 4096 becomes 00 10 00 00 and 12 becomes 0C 00 00 00.
Bytes length_word(uint32_t n) {
    return {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
            static_cast<uint8_t>(n >> 24)};
}

// The body of a SCAN_DIR that is exactly `body_length` bytes long.
Bytes scan_dir_body(uint32_t body_length) {
    Bytes body = from_hex("7B00");
    // The six bytes ahead of the text are a two-byte type id and this four-byte text length, so
    // 4096 leaves 4090 text bytes. Callers pass at least 6, or the unsigned subtraction wraps.
    const Bytes text_length = length_word(body_length - 6);
    body.insert(body.end(), text_length.begin(), text_length.end());
    body.insert(body.end(), body_length - 6, 'd');
    return body;
}

}  // namespace

// Each case sends a bare four-byte header first. Only lengths up to 4096 are taken as lengths. A
// zero length passes that check but fails later, when the empty body is parsed.
TEST(C2SStreamSplitter, BodyLengthLimits) {
    struct Case {
        uint32_t announced;
        Bytes body;
        int outcome;
    } cases[] = {
        {4096, scan_dir_body(4096), 1},
        {4097, {}, -1},
        {0xFFFFFFFFu, {}, -1},
        // Accepted as a length, but a body without a type id is no command.
        {0, {}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.announced);
        tarn::test::LogCapture log("C2SStreamSplitter");
        C2SStreamSplitter splitter;
        const Bytes header = length_word(c.announced);
        splitter.append(header.data(), header.size());
        // 4096 is the boundary: 4097 and 0xFFFFFFFF are refused, while 0 and 4096 are not.
        const bool length_refused = c.announced > 4096;
        // After a refused length the splitter wants no more bytes at all. After an accepted one it
        // wants exactly the announced body, which is nothing for the zero-length case.
        EXPECT_EQ(splitter.bytes_wanted(), length_refused ? 0u : c.body.size());
        splitter.append(c.body.data(), c.body.size());

        C2SCommandPtr command;
        EXPECT_EQ(splitter.next(command), c.outcome);
        EXPECT_EQ(command != nullptr, c.outcome == 1);
        // The length message is logged only for refused lengths. The zero-length case fails
        // without it, so the two failures are told apart by the log.
        EXPECT_EQ(log.contains("recv wrong bodylen :" + std::to_string(c.announced)),
                  length_refused);
        if (c.outcome == 1) {
            // 4090 is the text part of the 4096-byte body built by scan_dir_body.
            EXPECT_EQ(static_cast<ScanDir&>(*command).m_dir, std::string(4090, 'd'));
        }
        // Failure is sticky: even a well-formed frame yields -1 until reset() clears the state,
        // after which the same frame parses.
        if (c.outcome < 0) {
            // A broken stream stays broken until reset, whatever arrives after.
            const Bytes good = from_hex("02000000 7D00");
            splitter.append(good.data(), good.size());
            EXPECT_EQ(splitter.next(command), -1);
            EXPECT_TRUE(splitter.failed());
            splitter.reset();
            splitter.append(good.data(), good.size());
            EXPECT_EQ(splitter.next(command), 1);
        }
    }
}

TEST(C2SStreamSplitter, TwoCommandsInOneRead) {
    // GET_SCAN_RATE, SCAN_DIR "/a" and the first three bytes of a third command.
    const Bytes read = from_hex("02000000 7D00  08000000 7B00 02000000 '/a'  020000");
    C2SStreamSplitter splitter;
    splitter.append(read.data(), read.size());

    C2SCommandPtr first, second, third;
    ASSERT_EQ(splitter.next(first), 1);
    EXPECT_EQ(first->name(), "GET_SCAN_RATE");
    ASSERT_EQ(splitter.next(second), 1);
    EXPECT_EQ(second->name(), "SCAN_DIR");
    EXPECT_EQ(static_cast<ScanDir&>(*second).m_dir, "/a");
    EXPECT_EQ(splitter.next(third), 0);
    // The three leftover bytes stay buffered as an incomplete header, so one more byte completes
    // the four-byte length.
    EXPECT_EQ(splitter.buffered(), 3u);
    EXPECT_EQ(splitter.bytes_wanted(), 1u);
}

TEST(C2SStreamSplitter, CommandArrivingOneByteAtATime) {
    const Bytes frame = from_hex("0C000000 7B00 06000000 '/films'");
    C2SStreamSplitter splitter;
    C2SCommandPtr command;
    for (size_t got = 0; got < frame.size(); ++got) {
        SCOPED_TRACE(got);
        // While the header is incomplete, the count runs down towards 4 bytes. After that it
        // counts the rest of the 16-byte frame, e.g. got = 5 gives 16 - 5 = 11.
        EXPECT_EQ(splitter.bytes_wanted(), got < 4 ? 4 - got : frame.size() - got);
        EXPECT_EQ(splitter.next(command), 0);
        splitter.append(&frame[got], 1);
    }
    ASSERT_EQ(splitter.next(command), 1);
    EXPECT_EQ(static_cast<ScanDir&>(*command).m_dir, "/films");
    EXPECT_EQ(splitter.buffered(), 0u);
    // Once the command is taken the buffer is empty, and the splitter again wants a fresh
    // four-byte header.
    EXPECT_EQ(splitter.bytes_wanted(), 4u);
}
